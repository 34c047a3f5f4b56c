// Links that run the rest of a chain on a second thread, so that compression and
// encryption (or decryption and decompression) of one message use two processor cores.
// They pass a few fixed-size buffers between the threads (kHandOffBuffers of
// kHandOffBufferSize bytes), so memory stays bounded.
//
// Thread-safety: the link itself is used by one thread; the borrowed neighbour (`next` of
// a sink, `upstream` of a source) is used only by the link's own thread from the link's
// construction until Finish returned / the link is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "library/openpgp/byte_stream.h"

namespace ombrix::openpgp {

inline constexpr std::size_t kHandOffBuffers = 4;
inline constexpr std::size_t kHandOffBufferSize = 256 * 1024;

// Buffers passed between two threads; the side that waits can be released by Stop.
class BufferQueue {
 public:
  BufferQueue();
  // A free buffer to fill; nothing once stopped.
  std::vector<std::uint8_t>* TakeFree();
  void PutFree(std::vector<std::uint8_t>* buffer);
  // Queues a filled buffer (null marks the end).
  void PutFilled(std::vector<std::uint8_t>* buffer);
  // The next filled buffer (null at the end); `stopped` tells a Stop.
  std::vector<std::uint8_t>* TakeFilled(bool& stopped);
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> storage_;
  std::deque<std::vector<std::uint8_t>*> free_, filled_;
  bool stopped_ = false;
};

// Writes to `next` on a thread of its own. Write and Finish return the first error of
// `next` once it is known.
class ThreadedSink : public Sink {
 public:
  explicit ThreadedSink(Sink& next);
  ~ThreadedSink() override;
  std::string Write(Bytes data) override;
  std::string Finish() override;

 private:
  void Run();
  std::string Error();

  Sink& next_;
  BufferQueue queue_;
  std::vector<std::uint8_t>* current_ = nullptr;
  std::mutex error_mutex_;
  std::string error_;
  std::thread worker_;
};

// Reads `upstream` ahead on a thread of its own.
class ThreadedSource : public Source {
 public:
  explicit ThreadedSource(Source& upstream);
  ~ThreadedSource() override;
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  void Run();

  Source& upstream_;
  BufferQueue queue_;
  std::vector<std::uint8_t>* current_ = nullptr;
  std::size_t offset_ = 0;
  bool ended_ = false;
  std::mutex error_mutex_;
  std::string error_;  // set by the reading thread before it queues the end
  std::thread worker_;
};

}  // namespace ombrix::openpgp

// Byte streams of the OpenPGP layers. Encryption is a chain of sinks (gzip -> literal
// packet -> encryption -> armor -> file) and decryption a chain of sources (file ->
// armor -> packets -> decryption -> literal packet -> gzip); every link holds a
// fixed-size buffer at most, so memory does not grow with the size of a message.
//
// Error contract: errors are texts, empty meaning success. After a failure a stream is
// only destroyed. Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::openpgp {

using Bytes = std::span<const std::uint8_t>;

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `data`.
  [[nodiscard]] virtual std::string Write(Bytes data) = 0;
  // Writes what the link still holds and its closing framing, then finishes the next
  // link. REQUIRES: called once, after the last Write.
  [[nodiscard]] virtual std::string Finish() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `buffer.size()` bytes; 0 only at the end of the source, which a source
  // with closing framing (a checksum, a digest) has verified by then. A failure sets
  // `error` and returns 0.
  [[nodiscard]] virtual std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) = 0;
};

// Fills all of `buffer`; false when the source ends before (`error` then says why, or is
// empty when the source ended cleanly).
[[nodiscard]] bool ReadExact(Source& source, std::span<std::uint8_t> buffer, std::string& error);

// A sink that keeps everything in memory (small things only: key packets, tests).
class StringSink : public Sink {
 public:
  std::string Write(Bytes data) override;
  std::string Finish() override { return {}; }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// A source over bytes that outlive it.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  std::string_view data_;
};

// Streams over open file descriptors (not owned). Errors name `path`.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string Write(Bytes data) override;
  std::string Finish() override { return {}; }

 private:
  int fd_;
  std::string path_;
};

class FdSource : public Source {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  int fd_;
  std::string path_;
};

inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ombrix::openpgp

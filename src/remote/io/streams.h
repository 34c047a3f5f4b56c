// Byte streams of the transfer engine. A transfer is a chain: a source reader, optional
// wrappers (encryption, counting, progress), a sink writer. Every wrapper owns or borrows
// the next link and passes bytes through fixed-size buffers, so memory never grows with
// the size of a file.
//
// Error contract: a failed call returns an IoResult/IoStatus whose `error` is the text a
// script sees in `LastError`; after an error the stream is only closed.
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ombrix::remote {

struct IoStatus {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

struct IoResult {
  std::size_t bytes = 0;  // bytes read or written; 0 from Read means the end of the source
  std::string error;      // empty on success
  bool ok() const { return error.empty(); }
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `buffer.size()` bytes; returns 0 bytes only at the end of the source.
  virtual IoResult Read(std::span<char> buffer) = 0;
  // The number of bytes this reader will yield, when known in advance.
  virtual std::optional<std::int64_t> Length() const { return std::nullopt; }
  // Releases the source; later calls fail. Closing twice is harmless.
  virtual IoStatus Close() { return {}; }
  // The descriptor of the file whose bytes, from its current offset on, are this
  // reader's next bytes unchanged, so that a writer can send them straight from the
  // file (see ByteWriter::SendFile); -1 when there is none. Whoever sends from it
  // reports what it sent through Sent, for the wrappers that count.
  virtual int PlainFile() const { return -1; }
  virtual void Sent(std::size_t /*bytes*/) {}
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails.
  virtual IoStatus Write(std::span<const char> data) = 0;
  // Flushes and releases the sink; a writer that buffers reports its last error here.
  // Closing twice is harmless.
  virtual IoStatus Close() { return {}; }
  // Sends up to `max` bytes of file `fd` from its current offset, moving the offset,
  // without copying them through the process (sendfile); 0 bytes at the file's end.
  // Nothing when this writer cannot, and the caller writes instead.
  virtual std::optional<IoResult> SendFile(int /*fd*/, std::size_t /*max*/) { return std::nullopt; }
};

}  // namespace ombrix::remote

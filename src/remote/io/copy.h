// The copy loop of every transfer: moves a reader's bytes into a writer through one
// fixed-size buffer, so memory does not grow with the size of a file, and asks before
// every block whether the job must stop (halt request, service shutdown).
//
// Thread-safety: runs on the caller's thread; the streams are not shared while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "remote/io/streams.h"

namespace ombrix::remote {

inline constexpr std::size_t kCopyBlockSize = std::size_t{128} * 1024;
// A block sent straight from a file (no buffer involved).
inline constexpr std::size_t kSendFileBlockSize = std::size_t{1024} * 1024;

// Asked before each block: the reason to stop, or empty to go on.
using InterruptCheck = std::function<std::string()>;

struct CopyResult {
  std::int64_t bytes = 0;  // bytes the writer accepted
  std::string error;       // empty when the reader reached its end and every write succeeded
  bool ok() const { return error.empty(); }
};

// Copies until the end of `source`, the first error or an interruption (whose text
// becomes the error). Neither stream is closed. A source that is a plain file goes to a
// writer that can send files without passing through the buffer.
CopyResult Copy(ByteWriter& sink, ByteReader& source, const InterruptCheck& interrupted = {});

}  // namespace ombrix::remote

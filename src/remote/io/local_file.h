// Byte streams over local files: the local end of every transfer chain.
//
// Error texts name the operation and the path, for example
// "open /in/a.txt: No such file or directory".
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "remote/io/streams.h"

namespace ombrix::remote {

template <class Stream>
struct [[nodiscard]] Opened {
  std::unique_ptr<Stream> stream;  // null on failure
  std::string error;
  bool ok() const { return stream != nullptr; }
};

// Opens `path` for reading; Length() is the file's size when it was opened.
Opened<ByteReader> OpenLocalReader(const std::string& path);

// Creates `path` (permissions 0666 before the umask) or truncates it, for writing.
// Close() reports a failure of the final write-back.
Opened<ByteWriter> CreateLocalWriter(const std::string& path);

}  // namespace ombrix::remote

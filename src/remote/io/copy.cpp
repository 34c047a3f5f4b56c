#include "remote/io/copy.h"

#include <vector>

namespace ombrix::remote {

CopyResult Copy(ByteWriter& sink, ByteReader& source, const InterruptCheck& interrupted) {
  CopyResult result;
  std::vector<char> buffer(kCopyBlockSize);
  for (;;) {
    if (interrupted) {
      if (std::string reason = interrupted(); !reason.empty()) {
        result.error = std::move(reason);
        return result;
      }
    }
    IoResult read = source.Read(buffer);
    if (!read.ok()) {
      result.error = std::move(read.error);
      return result;
    }
    if (read.bytes == 0) return result;
    IoStatus written = sink.Write(std::span<const char>(buffer.data(), read.bytes));
    if (!written.ok()) {
      result.error = std::move(written.error);
      return result;
    }
    result.bytes += static_cast<std::int64_t>(read.bytes);
  }
}

}  // namespace ombrix::remote

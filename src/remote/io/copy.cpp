#include "remote/io/copy.h"

#include <optional>
#include <vector>

namespace ombrix::remote {

namespace {

// Sends from the source's file while the sink can; true when that finished the copy
// (end of file, an error or an interruption). Otherwise the buffered loop goes on from
// the file's offset, where sending stopped.
bool SendStraight(ByteWriter& sink, ByteReader& source, const InterruptCheck& interrupted,
                  CopyResult& result) {
  int fd = source.PlainFile();
  if (fd < 0) return false;
  for (;;) {
    if (interrupted) {
      if (std::string reason = interrupted(); !reason.empty()) {
        result.error = std::move(reason);
        return true;
      }
    }
    std::optional<IoResult> sent = sink.SendFile(fd, kSendFileBlockSize);
    if (!sent) return false;
    if (!sent->ok()) {
      result.error = std::move(sent->error);
      return true;
    }
    if (sent->bytes == 0) return true;
    source.Sent(sent->bytes);
    result.bytes += static_cast<std::int64_t>(sent->bytes);
  }
}

}  // namespace

CopyResult Copy(ByteWriter& sink, ByteReader& source, const InterruptCheck& interrupted) {
  CopyResult result;
  if (SendStraight(sink, source, interrupted, result)) return result;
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

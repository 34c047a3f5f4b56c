/*
 * Supplies the ends of a stream chain, where bytes enter or leave through memory or a file
 * descriptor, and the helper that fills a whole buffer from any source, with failed system calls
 * turned into texts that name the operation and the path.
 */
#include "library/openpgp/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/write_all.h"

namespace ombrix::openpgp {
namespace {

std::string SystemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

}  // namespace

bool ReadExact(Source& source, std::span<std::uint8_t> buffer, std::string& error) {
  while (!buffer.empty()) {
    // A source may return fewer bytes than asked for: 3 wanted and 1 read leaves a span of 2 for
    // the next pass.
    std::size_t n = source.Read(buffer, error);
    if (n == 0) return false;
    buffer = buffer.subspan(n);
  }
  return true;
}

std::string StringSink::Write(Bytes data) {
  data_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

std::size_t MemorySource::Read(std::span<std::uint8_t> buffer, std::string&) {
  std::size_t n = std::min(buffer.size(), data_.size());
  std::memcpy(buffer.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

std::string FdSink::Write(Bytes data) {
  // Cleared so that an errno left by an earlier call is not reported; if it is still 0 after a
  // failure, the text uses EIO.
  errno = 0;
  if (WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) return {};
  return SystemError("write", path_, errno != 0 ? errno : EIO);
}

std::size_t FdSource::Read(std::span<std::uint8_t> buffer, std::string& error) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal came before any byte was read, so trying again loses nothing.
    if (errno == EINTR) continue;
    error = SystemError("read", path_, errno);
    return 0;
  }
}

}  // namespace ombrix::openpgp

/*
 * Turns POSIX descriptors into byte streams: the open functions obtain a descriptor and hand it to
 * a reader or writer, which owns it from then on. Opening, reading and writing retry when a signal
 * interrupts them, and other failures become text through OpError. Closing sets the descriptor to
 * -1, which later reads, writes and closes test for, so the destructor may follow an explicit
 * Close without effect.
 */
#include "remote/io/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace ombrix::remote {
namespace {

std::string OpError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

int OpenFd(const std::string& path, int flags, mode_t mode = 0) {
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a path fails
  // with EINVAL.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes the descriptor once; later calls report nothing.
IoStatus CloseFd(int& fd, const std::string& path) {
  if (fd < 0) return {};
  // The member becomes -1 before the outcome is known, so a failed close is not repeated on a
  // number that another open may have reused; EINTR counts as closed.
  int rc = ::close(std::exchange(fd, -1));
  if (rc != 0 && errno != EINTR) return {OpError("close", path, errno)};
  return {};
}

class LocalReader final : public ByteReader {
 public:
  LocalReader(int fd, std::string path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~LocalReader() override { (void)CloseFd(fd_, path_); }

  IoResult Read(std::span<char> buffer) override {
    if (fd_ < 0) return {0, "read " + path_ + ": file already closed"};
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return {0, OpError("read", path_, errno)};
    }
  }
  std::optional<std::int64_t> Length() const override { return size_; }
  IoStatus Close() override { return CloseFd(fd_, path_); }
  int PlainFile() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
  std::int64_t size_;
};

class LocalWriter final : public ByteWriter {
 public:
  LocalWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalWriter() override { (void)CloseFd(fd_, path_); }

  IoStatus Write(std::span<const char> data) override {
    if (fd_ < 0) return {"write " + path_ + ": file already closed"};
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {OpError("write", path_, errno)};
      // write may take only a part: if 60 of 100 bytes go out, the next round offers the remaining
      // 40.
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  IoStatus Close() override { return CloseFd(fd_, path_); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Opened<ByteReader> OpenLocalReader(const std::string& path) {
  int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return {nullptr, OpError("open", path, errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return {nullptr, OpError("stat", path, err)};
  }
  // Opening a folder with O_RDONLY succeeds and only reading it fails, so it is refused here,
  // before a stream exists.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {nullptr, OpError("read", path, EISDIR)};
  }
  return {std::make_unique<LocalReader>(fd, path, static_cast<std::int64_t>(st.st_size)), {}};
}

Opened<ByteWriter> CreateLocalWriter(const std::string& path) {
  int fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return {nullptr, OpError("open", path, errno)};
  return {std::make_unique<LocalWriter>(fd, path), {}};
}

}  // namespace ombrix::remote

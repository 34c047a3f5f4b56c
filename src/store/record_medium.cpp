#include "store/record_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "store/atomic_write.h"

namespace ombrix {
namespace {

StoreStatus FileError(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  StoreErrc code = ec == std::errc::no_such_file_or_directory ? StoreErrc::kNotFound : StoreErrc::kIo;
  return {code, std::string(op) + " " + path.string() + ": " + ec.message()};
}

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

StoreStatus RecordFiles::Write(const std::filesystem::path& file, std::string_view sealed) const {
  if (StoreStatus made = MakeFolders(file.parent_path(), kFolderPerms); !made.ok()) return made;
  return AtomicWrite(file, sealed, kFilePerms);
}

// Reads a whole (small) record file. Only regular files are read: opening without
// blocking and checking what was opened keeps a named pipe or a device that someone
// put into a record folder from hanging the reader (and the service's start-up).
StoreResult<std::string> RecordFiles::Read(const std::filesystem::path& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FileError("open", path, LastError());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return StoreStatus(StoreErrc::kIo, "read " + path.filename().string() + ": not a regular file");
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec = LastError();
      ::close(fd);
      return FileError("read", path, ec);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

StoreResult<std::vector<std::filesystem::path>> RecordFiles::List(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_record_name) const {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (!is_record_name(it->path().filename().string())) continue;
    // A named pipe, a socket, a device or a dangling link is no record, and reading a
    // pipe would block: it is reported and left out.
    if (!it->is_regular_file(type_ec)) {
      if (report_stray_) report_stray_(it->path());
      continue;
    }
    files.push_back(it->path());
  }
  if (ec) return FileError("open", folder, ec);
  std::sort(files.begin(), files.end());
  return files;
}

StoreStatus RecordFiles::Remove(const std::filesystem::path& file) const {
  if (!Exists(file)) {
    return FileError("remove", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (::unlink(file.c_str()) != 0) return FileError("remove", file, LastError());
  return {};
}

bool RecordFiles::Exists(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace ombrix

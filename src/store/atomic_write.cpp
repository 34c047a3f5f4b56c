/*
 * Replaces a file's contents so that readers of the path find either the old bytes or the new
 * ones, not a mixture. The data goes to a temporary file in the same folder, is flushed, and is
 * then renamed over the target; the folder is flushed last so that the rename itself lasts. The
 * first failure before the rename completes ends the work and removes the temporary file.
 * MakeFolders stands apart and calls the system directly.
 */
#include "store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/crypto.h"

namespace ombrix {
namespace {

// Must run straight after the failing call, before anything else can change errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

std::error_code Check(int rc) { return rc == 0 ? std::error_code() : LastError(); }

StoreStatus IoError(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  return {StoreErrc::kIo, std::string(op) + " " + path.string() + ": " + ec.message()};
}

std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  SecureRandom(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return n;
}

// Creates the temporary file beside `target`; retries while a name is taken.
std::error_code CreateTemporary(FileSystem& fs, const std::filesystem::path& target,
                                std::filesystem::path& tmp, int& fd) {
  std::error_code ec;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // ".<name>.<random>.tmp": never the name of a record, so listings skip it.
    tmp = target.parent_path() /
          ("." + target.filename().string() + "." + std::to_string(RandomNumber()) + ".tmp");
    ec = fs.CreateNew(tmp, fd);
    // Only a taken name is worth another try; success or any other error ends the loop. After 1000
    // taken names the caller gets file_exists.
    if (ec != std::errc::file_exists) return ec;
  }
  return ec;
}

// A bare name such as "a.json" has an empty parent path, which cannot be opened, so the current
// folder is used.
std::filesystem::path FolderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::error_code FileSystem::CreateNew(const std::filesystem::path& path, int& fd) {
  // O_EXCL makes an existing name, even a symbolic link, fail instead of being reused. Mode 0600
  // keeps the contents private to the owner until SetPermissions runs.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd < 0 ? LastError() : std::error_code();
}

std::error_code FileSystem::Write(int fd, std::string_view data) {
  // One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // remaining 6. An interrupted call is repeated with nothing consumed.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code FileSystem::Sync(int fd) { return Check(::fsync(fd)); }

std::error_code FileSystem::SetPermissions(int fd, std::filesystem::perms perms) {
  // Unlike the mode given to open or mkdir, this one is not reduced by the process's umask.
  return Check(::fchmod(fd, static_cast<mode_t>(perms)));
}

std::error_code FileSystem::Close(int fd) { return Check(::close(fd)); }

std::error_code FileSystem::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return Check(::rename(from.c_str(), to.c_str()));
}

std::error_code FileSystem::Remove(const std::filesystem::path& path) {
  return Check(::unlink(path.c_str()));
}

std::error_code FileSystem::SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  std::error_code ec = Check(::fsync(fd));
  ::close(fd);
  // Some file systems cannot flush a folder; there is nothing more to do on them.
  return ec == std::errc::invalid_argument ? std::error_code() : ec;
}

FileSystem& SystemFileSystem() {
  static FileSystem system;
  return system;
}

StoreStatus AtomicWrite(const std::filesystem::path& path, std::string_view bytes,
                        std::filesystem::perms perms, FileSystem& fs) {
  std::filesystem::path tmp;
  int fd = -1;
  if (std::error_code ec = CreateTemporary(fs, path, tmp, fd)) return IoError("open", tmp, ec);

  StoreStatus first;
  if (std::error_code ec = fs.Write(fd, bytes)) {
    first = IoError("write", tmp, ec);
  } else if (std::error_code sync = fs.Sync(fd)) {
    first = IoError("sync", tmp, sync);
  }
  // The mode is set through the open descriptor so that no other file can be swapped in
  // under the temporary name; a close error still takes precedence over it.
  std::error_code chmod_ec = first.ok() ? fs.SetPermissions(fd, perms) : std::error_code();
  // Runs whatever happened before, so the descriptor is released on failure too.
  std::error_code close_ec = fs.Close(fd);
  if (first.ok() && close_ec) first = IoError("close", tmp, close_ec);
  if (first.ok() && chmod_ec) first = IoError("chmod", tmp, chmod_ec);
  if (first.ok()) {
    // Both names lie in one folder, so the rename stays within one file system and replaces the
    // target in a single step.
    if (std::error_code ec = fs.Rename(tmp, path)) first = IoError("rename", tmp, ec);
  }
  if (!first.ok()) {
    (void)fs.Remove(tmp);
    return first;
  }
  // An error here comes after the rename: the path already holds the new bytes, and no temporary
  // file is left to remove.
  if (std::error_code ec = fs.SyncFolder(FolderOf(path))) return IoError("sync", FolderOf(path), ec);
  return {};
}

StoreStatus MakeFolders(const std::filesystem::path& folder, std::filesystem::perms perms) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : folder) {
    prefix /= part;
    // "/var/lib/" splits into "/", "var", "lib" and an empty last part; the root and the empty
    // part need no mkdir.
    if (part.empty() || prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(perms)) == 0) continue;
    std::error_code ec = LastError();
    struct stat st {};
    if (ec != std::errc::file_exists) return IoError("mkdir", prefix, ec);
    // An existing folder is accepted with its mode unchanged, and stat follows links, so a link to
    // a folder passes too.
    if (::stat(prefix.c_str(), &st) != 0) return IoError("stat", prefix, LastError());
    if (!S_ISDIR(st.st_mode))
      return IoError("mkdir", prefix, std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace ombrix

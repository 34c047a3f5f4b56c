/*
 * Carries out the operations of a remote store with POSIX and std::filesystem calls on a folder of
 * the local disk. A remote path first goes through Local, which cleans it and puts the folder in
 * front. Stat data becomes an entry through Describe, and the errno of a failed call becomes a
 * status through Errno, which sets a missing path apart from other failures. Between calls an
 * object keeps only its folder and its capabilities, so sizes, times and listings are read from
 * the disk afresh.
 */
#include "local_folder_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "remote/io/local_file.h"
#include "remote/paths.h"
#include "script/global_functions.h"

namespace ombrix::testing {
namespace {

using remote::EntryKind;
using remote::RemoteEntry;
using remote::RemoteResult;
using remote::RemoteStatus;

RemoteStatus Errno(int err) {
  if (err == ENOENT) return RemoteStatus::NotFound();
  return RemoteStatus::Failed(std::system_category().message(err));
}

// Cuts off below the millisecond: 1 s and 999999999 ns give 1999.
std::int64_t Millis(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The kind depends on how the caller filled st: after lstat a symbolic link to a folder is a file,
// after stat it is a folder. Folders report size 0, not their size on disk.
RemoteEntry Describe(std::string name, const struct stat& st) {
  return {std::move(name), S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kFile,
          S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size), Millis(st.st_mtim)};
}

class LocalFolderMember final : public remote::Member {
 public:
  explicit LocalFolderMember(std::string folder) : folder_(std::move(folder)) { caps_.time_precision_ms = 1; }

  const remote::Capabilities& Caps() const override { return caps_; }

  RemoteResult<std::vector<RemoteEntry>> List(const std::string& path) override {
    std::string dir = Local(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Errno(errno);
    if (!S_ISDIR(st.st_mode)) return RemoteStatus::Failed("not a directory");
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms end the loop on a failure instead of throwing; ec is tested after it,
    // so a partly read folder is not returned as a full listing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return RemoteStatus::Failed(ec.message());
    // directory_iterator gives no fixed order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    std::vector<RemoteEntry> entries;
    for (const std::string& name : names) {
      // An entry that vanished since its name was read is left out and does not fail the listing.
      if (::lstat((dir + "/" + name).c_str(), &st) == 0) entries.push_back(Describe(name, st));
    }
    return entries;
  }

  RemoteResult<RemoteEntry> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(Local(path).c_str(), &st) != 0) return Errno(errno);
    std::string clean = script::CleanPath("/" + path);
    // The root has no last element to name it, so it keeps "/".
    return Describe(clean == "/" ? clean : remote::BaseName(clean), st);
  }

  RemoteResult<remote::RemoteSource> OpenRead(const std::string& path) override {
    struct stat st {};
    if (::stat(Local(path).c_str(), &st) != 0) return Errno(errno);
    // POSIX lets a folder be opened for reading, so the kind is tested before the open.
    if (S_ISDIR(st.st_mode)) return RemoteStatus::Failed("is a directory");
    auto opened = remote::OpenLocalReader(Local(path));
    if (!opened.ok()) return RemoteStatus::Failed(opened.error);
    return remote::RemoteSource{std::move(opened.stream), static_cast<std::int64_t>(st.st_size),
                                Millis(st.st_mtim)};
  }

  RemoteResult<std::unique_ptr<remote::ByteWriter>> OpenWrite(const std::string& path,
                                                              const remote::WriteOptions&) override {
    auto created = remote::CreateLocalWriter(Local(path));
    if (!created.ok()) return RemoteStatus::Failed(created.error);
    return std::move(created.stream);
  }

  RemoteStatus MakeDirAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(Local(path), ec);
    // create_directories returns false for a folder that already exists, so only ec tells a
    // failure.
    if (ec) return RemoteStatus::Failed(ec.message());
    return {};
  }

  RemoteStatus RemoveDir(const std::string& path) override {
    return ::rmdir(Local(path).c_str()) == 0 ? RemoteStatus() : Errno(errno);
  }

  RemoteStatus RemoveFile(const std::string& path) override {
    struct stat st {};
    // With lstat a link to a folder is not taken for a folder, and unlink then removes the link
    // itself.
    if (::lstat(Local(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return RemoteStatus::Failed("is a directory");
    return ::unlink(Local(path).c_str()) == 0 ? RemoteStatus() : Errno(errno);
  }

  RemoteStatus Rename(const std::string& from, const std::string& to) override {
    struct stat st {};
    // POSIX rename replaces an existing file without a word, hence the test before it. With lstat
    // even a dangling link counts as existing.
    if (::lstat(Local(to).c_str(), &st) == 0) return RemoteStatus::Failed("file already exists");
    return ::rename(Local(from).c_str(), Local(to).c_str()) == 0 ? RemoteStatus() : Errno(errno);
  }

  RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) override {
    // Splits milliseconds into seconds and nanoseconds: 1234567 becomes 1234 s and 567000000 ns.
    // The access time gets the same value.
    timespec at{static_cast<time_t>(mtime_ms / 1000), static_cast<long>(mtime_ms % 1000) * 1000000};
    timespec times[2] = {at, at};
    return ::utimensat(AT_FDCWD, Local(path).c_str(), times, 0) == 0 ? RemoteStatus() : Errno(errno);
  }

 private:
  // Cleaning "/" + path keeps ".." from climbing above the folder.
  std::string Local(const std::string& path) const { return folder_ + script::CleanPath("/" + path); }

  std::string folder_;
  remote::Capabilities caps_;
};

}  // namespace

// The folder is neither checked nor created here; if it is missing, List and Stat of "/" answer
// NotFound.
std::unique_ptr<remote::Member> NewLocalFolderMember(const std::string& folder) {
  return std::make_unique<LocalFolderMember>(folder);
}

}  // namespace ombrix::testing

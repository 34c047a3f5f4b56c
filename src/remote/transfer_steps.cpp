/*
 * Decides whether a transfer may replace an existing target, chooses and prunes version names, and
 * carries out the local file-system steps. The first group works purely on its arguments, and the
 * caller supplies existing names or a lookup function. The local calls answer with an error text,
 * empty on success, while StatLocal returns facts and uses an out parameter for its error. No
 * state is kept between calls, so the caller sets the order: facts before the policy, and a free
 * version name before the move.
 */
#include "remote/transfer_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/time_text.h"
#include "remote/client_options.h"
#include "remote/paths.h"

namespace ombrix::remote {
namespace {

// The error code arrives by value, so errno is read before the string building here can change it.
std::string OpError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

// An embedded NUL would make c_str() end early, so the system call would act on a different,
// shorter path.
bool BadPath(const std::string& path) { return path.empty() || path.find('\0') != std::string::npos; }

// With a precision of 1000, 5900 becomes 5000 and -1500 becomes -2000; plain division would round
// the latter up to -1000.
std::int64_t Truncate(std::int64_t ms, std::int64_t precision) {
  if (precision <= 1) return ms;
  std::int64_t q = ms / precision;
  if (ms % precision != 0 && ms < 0) --q;  // floor, also before 1970
  return q * precision;
}

}  // namespace

// Expects an existing target. An empty result means "go ahead and overwrite", which is also what
// an unlisted policy value gives.
std::optional<PolicySkip> PolicySkips(std::int64_t policy, Direction direction, const FileFacts& source,
                                      const FileFacts& target, std::int64_t precision_ms) {
  bool down = direction == Direction::kDownload;
  switch (policy) {
    case kNeverOverwrite:
      return PolicySkip{"NeverOverwrite", down
                                              ? "Local file exists and Options.DownloadPolicy=NeverOverwrite"
                                              : "Remote file exists and Options.UploadPolicy=NeverOverwrite"};
    case kOverwriteIfDiffSize:
      if (source.size != target.size) return std::nullopt;
      return PolicySkip{
          "OverwriteIfDiffSize",
          down ? "Local file is same size as remote file and Options.DownloadPolicy=OverwriteIfDiffSize"
               : "Local and remote file are the same size and Options.UploadPolicy=OverwriteIfDiffSize"};
    case kOverwriteIfNewer:
      // At a precision of 1000, a source at 5900 and a target at 5100 both become 5000, so the
      // file is skipped.
      if (Truncate(source.mtime_ms, precision_ms) > Truncate(target.mtime_ms, precision_ms))
        return std::nullopt;
      return PolicySkip{
          "OverwriteIfNewer",
          down ? "Local file is more recent than remote file and Options.DownloadPolicy=OverwriteIfNewer"
               : "Local file older than remote file and Options.UploadPolicy=OverwriteIfNewer"};
    default:
      return std::nullopt;
  }
}

std::string VersionFolder(const std::string& path) { return FolderWithSlash(path) + ".ver"; }

std::string FreeVersionPath(const std::string& path, const std::string& stamp,
                            const std::function<bool(const std::string&)>& taken) {
  std::string plain = VersionFolder(path) + "/" + BaseName(path) + ".$" + stamp;
  if (!taken(plain)) return plain;
  for (int i = 1; i < 1000; ++i) {
    char suffix[8];
    // Zero padding keeps text order equal to number order: "-002" sorts before "-010".
    std::snprintf(suffix, sizeof suffix, "-%03d", i);
    if (!taken(plain + suffix)) return plain + suffix;
  }
  // The plain name and 999 numbered ones are all taken; callers must check for the empty path.
  return {};
}

std::vector<std::string> SurplusVersions(std::vector<std::string> names, std::int64_t keep) {
  // The negative test comes first, because the cast would turn -1 into a huge count.
  if (keep < 0 || names.size() <= static_cast<std::size_t>(keep)) return {};
  std::sort(names.begin(), names.end(), std::greater<>());
  // With keep 2, the names "a.$3", "a.$2", "a.$1" leave only "a.$1" to delete.
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep));
  return names;
}

LocalFacts StatLocal(const std::string& path, std::string& error) {
  LocalFacts out;
  struct stat st {};
  if (BadPath(path)) {
    error = OpError("stat", path, EINVAL);
    return out;
  }
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is an ordinary answer, not an error, so `error` stays as the caller passed
    // it.
    if (errno != ENOENT && errno != ENOTDIR) error = OpError("stat", path, errno);
    return out;
  }
  out.exists = true;
  out.folder = S_ISDIR(st.st_mode);
  out.facts.size = out.folder ? 0 : static_cast<std::int64_t>(st.st_size);
  out.facts.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return out;
}

std::string MakeLocalFolders(const std::string& folder) {
  if (folder.empty() || folder == ".") return {};
  if (folder.find('\0') != std::string::npos) return OpError("mkdir", folder, EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "mkdir " + folder + ": " + ec.message();
  return {};
}

std::string MoveLocal(const std::string& from, const std::string& to) {
  if (BadPath(from) || BadPath(to))
    return "rename " + from + " " + to + ": " + std::system_category().message(EINVAL);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return "rename " + from + " " + to + ": " + std::system_category().message(errno);
  }
  return {};
}

std::string RemoveLocal(const std::string& path) {
  if (BadPath(path)) return OpError("remove", path, EINVAL);
  if (::unlink(path.c_str()) != 0) return OpError("remove", path, errno);
  return {};
}

std::string SetLocalTimes(const std::string& path, std::int64_t mtime_ms) {
  if (BadPath(path)) return OpError("chtimes", path, EINVAL);
  std::int64_t seconds = mtime_ms / 1000, millis = mtime_ms % 1000;
  // For -1500 the division gives -1 and -500; this turns them into -2 and 500, since the
  // nanosecond field may not be negative.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  timespec at{static_cast<time_t>(seconds), static_cast<long>(millis * 1000000)};
  timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return OpError("chtimes", path, errno);
  return {};
}

std::string LocalParent(const std::string& path) {
  std::string folder = FolderWithSlash(path);
  // MakeLocalFolders takes "." as nothing to create, so the result can be passed straight to it.
  if (folder.empty()) return ".";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string TimeText(std::int64_t mtime_ms) {
  std::int64_t seconds = mtime_ms / 1000 - (mtime_ms % 1000 < 0 ? 1 : 0);
  return FormatRFC3339(FromJSTime(seconds * 1000));
}

}  // namespace ombrix::remote

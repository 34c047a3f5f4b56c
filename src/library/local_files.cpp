/*
 * Implements the script functions that list, copy, move, delete, overwrite, read and write local
 * files, together with listing, mask and ownership helpers. Most script functions open a
 * script::Operation, announce themselves on the console, let a helper do the system calls and then
 * turn its result into one success or failure report. Helpers hand failures back as an error text,
 * an error code or errno, so errno must be read before another call can change it. The plain text
 * and existence functions at the end take no job and report nothing beyond their return value.
 * Paths pass a NUL check before they reach the system, and listings come out in byte order of the
 * names.
 */
#include "library/local_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/job_record.h"
#include "core/text_limits.h"
#include "core/time_text.h"
#include "core/unique_fd.h"
#include "core/write_all.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::library {
namespace {

// Size of one read in both the buffered copy and ReadTextFile.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Files are read without blocking so that a named pipe cannot stall the job where no
// halt reaches it; for regular files the flag changes nothing.
constexpr int kReadOnly = O_RDONLY | O_NONBLOCK;

// ---- paths and errors ------------------------------------------------------------

// The system hands paths on as C strings: a NUL would silently cut the path short.
bool BadPath(const std::string& path) { return path.find('\0') != std::string::npos; }

// "open /in/a.txt: No such file or directory"
std::string OpError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return std::string(op) + " " + path + ": " + ec.message();
}
// Wraps an errno value; the caller passes errno straight away, before anything else can overwrite
// it.
std::string OpError(std::string_view op, const std::string& path, int err) {
  return OpError(op, path, std::error_code(err, std::system_category()));
}

// Elements joined with '/' and cleaned; empty elements are left out, and no elements
// at all give "".
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() && name.empty()) return "";
  // One of the two is empty here, so the sum is simply the other one, without a stray '/' that
  // would turn a relative name into an absolute path.
  if (folder.empty() || name.empty()) return script::CleanPath(folder + name);
  return script::CleanPath(folder + "/" + name);
}

// Sets errno for a refused path too, so callers treat it like a failed open. `mode` counts only
// with O_CREAT and is reduced by the umask. O_CLOEXEC keeps the descriptor out of programs the
// process starts.
int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  if (BadPath(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

// stat/lstat that refuse paths with a NUL; errno tells why on failure.
bool Stat(const std::string& path, struct stat& st, bool follow = true) {
  if (BadPath(path)) {
    errno = EINVAL;
    return false;
  }
  // With `follow` false a link is described itself, so a link whose target is gone still counts as
  // present.
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// ---- listings ----------------------------------------------------------------------

// `pattern` without the empty-mask rule: an unclosed class or a trailing escape
// matches nothing (fnmatch would take them literally).
bool WellFormed(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // Skips the escaped character, so "\[" does not open a class; a backslash at the very end
      // has nothing to escape.
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      // Finds the ']' that closes the class. In "[]a]" the first ']' is a member and the last one
      // closes it, while "[]" and "[a" run off the end and are rejected.
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is a member
      while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      if (j >= pattern.size()) return false;
      // Continues after the closing ']', because the loop's own increment steps past it.
      i = j;
    }
  }
  return true;
}

// Flags of 0 let '*' match a leading dot as well, so "*" also finds ".profile". The malformed
// patterns are sorted out first.
bool MatchesPattern(const std::string& pattern, const std::string& name) {
  return !BadPath(pattern) && !BadPath(name) && WellFormed(pattern) &&
         ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// A listed entry as the path shows it, and whether it is a folder itself rather than a
// link to one.
struct Inspected {
  // Describes the target when the entry is a link that resolves, otherwise the entry itself.
  struct stat info {};
  bool real_folder = false;
};

std::optional<Inspected> Inspect(const std::string& path) {
  Inspected out;
  if (!Stat(path, out.info, false)) return std::nullopt;
  // Taken from the lstat result before a link's target replaces it; WalkTree relies on this to
  // tell a folder from a link to one.
  out.real_folder = S_ISDIR(out.info.st_mode);
  struct stat target {};
  // A dangling link fails the second Stat and keeps its own data, so it is still listed, as a
  // FILE.
  if (S_ISLNK(out.info.st_mode) && Stat(path, target)) out.info = target;
  return out;
}

DirList Describe(const std::string& full_path, const struct stat& st) {
  bool folder = S_ISDIR(st.st_mode);
  auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Folders report size 0 because the system's figure for them is not the size of their content.
  return {full_path, folder ? "DIR" : "FILE", folder ? 0 : static_cast<std::int64_t>(st.st_size),
          ToJSTime(modified)};
}

// The names in `folder`, in byte order; `ec` tells why the folder could not be read.
std::vector<std::string> SortedNames(const std::string& folder, std::error_code& ec) {
  std::vector<std::string> names;
  if (BadPath(folder)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return names;
  }
  namespace fs = std::filesystem;
  // The iterator leaves out "." and "..", and a failure to open or to advance ends the loop
  // through `ec`.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // All or nothing: a folder that fails halfway yields no names, not a partial list.
  if (ec) names.clear();
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first in name order, the folder itself first; see ListDirR.
std::vector<DirList> WalkTree(const std::string& folder, const std::string& mask) {
  struct Step {
    std::string path, name;
  };
  // An explicit stack takes the place of recursion, so deep trees do not use up the call stack.
  std::vector<DirList> found;
  std::vector<Step> pending{{folder, script::ExtractName(folder)}};
  bool root = true;
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    std::optional<Inspected> entry = Inspect(step.path);
    // Only the starting folder is entered through a link.
    bool enter = entry && (entry->real_folder || (root && S_ISDIR(entry->info.st_mode)));
    root = false;
    // The entry may have vanished since its folder was read, or the starting folder may not exist;
    // neither stops the walk.
    if (!entry) continue;
    if (enter) {
      std::error_code ec;
      std::vector<std::string> names = SortedNames(step.path, ec);
      if (ec) continue;  // an unreadable folder is skipped with everything below it
      // Pushed in reverse so that the smallest name is popped first. For names a and b the stack
      // holds b, a; the content of a then goes on top of b, so all of a is finished before b
      // begins.
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        pending.push_back({JoinPath(step.path, *it), *it});
      }
    }
    // The mask filters only what is reported. With "*.txt" a folder named "sub" is left out of the
    // result, yet its content has been queued above.
    if (MatchesMask(mask, step.name)) found.push_back(Describe(JoinPath(step.path, ""), entry->info));
  }
  return found;
}

void ReportFound(const script::Operation& op, std::size_t count, const std::string& folder,
                 const std::string& mask) {
  std::string message =
      "Found [" + std::to_string(count) + "] items matching the [" + JoinPath(folder, mask) + "] mask";
  op.Succeed(message, ":: " + message);
}

// ---- path patterns -------------------------------------------------------------------

bool HasWildcards(const std::string& pattern) { return pattern.find_first_of("*?[\\") != std::string::npos; }

// The entries of `folder` whose names match `pattern`, in name order.
void MatchIn(const std::string& folder, const std::string& pattern, std::vector<std::string>& out) {
  struct stat st {};
  // Stat follows links, so a link to a folder is searched; anything that is not a folder
  // contributes nothing.
  if (!Stat(folder, st) || !S_ISDIR(st.st_mode)) return;
  // The code is not looked at: SortedNames returns no names on failure, so an unreadable folder
  // matches nothing.
  std::error_code ec;
  for (const std::string& name : SortedNames(folder, ec)) {
    if (MatchesPattern(pattern, name)) out.push_back(JoinPath(folder, name));
  }
}

// Every existing path that matches `pattern`, wildcards allowed in any element; in name
// order within each folder. REQUIRES: WellFormed(pattern).
std::vector<std::string> ExpandPattern(const std::string& pattern) {
  std::vector<std::string> out;
  struct stat st {};
  if (!HasWildcards(pattern)) {
    // Without wildcards the pattern is a plain path, returned as written if it exists, a dangling
    // link included.
    if (Stat(pattern, st, false)) out.push_back(pattern);
    return out;
  }
  std::size_t slash = pattern.rfind('/');
  std::string folder = slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
  std::string last = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!HasWildcards(folder)) {
    MatchIn(folder, last, out);
    return out;
  }
  for (const std::string& each : ExpandPattern(folder)) MatchIn(each, last, out);
  return out;
}

// ---- file content ----------------------------------------------------------------------

// Copies the bytes and permission bits; the error text, empty on success.
std::string CopyContent(const std::string& source, const std::string& destination) {
  UniqueFd in(OpenFile(source, kReadOnly));
  if (!in) return OpError("open", source, errno);
  struct stat from {};
  if (::fstat(in.get(), &from) != 0) return OpError("stat", source, errno);
  struct stat to {};
  // Device and inode identify a file whatever path or link leads to it. The test must come before
  // the next open, whose O_TRUNC would empty the source if both were the same file.
  if (Stat(destination, to) && to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
    return "copy " + source + " -> " + destination + ": source and destination are the same file";
  }
  UniqueFd out(OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!out) return OpError("open", destination, errno);
  // The kernel copies between the files itself where it can; pipes, other file
  // systems and older kernels fall back to a buffered copy from where it stopped.
  bool in_kernel = true;
  while (in_kernel) {
    // Null offsets make the kernel advance both descriptors' own positions, which is what lets the
    // buffered loop continue where this one stopped. One call asks for at most 1 GiB.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      // These codes mean that the kernel cannot copy between this pair of files; others are real
      // failures and end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return OpError("copy", destination, errno);
      }
      in_kernel = false;
    }
  }
  // Left empty when the kernel did the whole copy, as the loop below then does not run.
  std::string buffer(in_kernel ? 0 : kCopyBuffer, '\0');
  while (!in_kernel) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OpError("read", source, errno);
    if (n == 0) break;
    // Cleared so that a failure which sets no errno is reported as EIO, not with a stale code from
    // an earlier call.
    errno = 0;
    if (!WriteAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return OpError("write", destination, errno != 0 ? errno : EIO);
    }
  }
  // Set explicitly because the umask trims the mode of a new file and an existing one keeps its
  // old mode. The 0777 mask leaves out the set-user-ID, set-group-ID and sticky bits.
  if (::fchmod(out.get(), from.st_mode & 0777) != 0) return OpError("chmod", destination, errno);
  // Some file systems report a failed write only at close, so its result counts as part of the
  // copy.
  if (out.Close() != 0) return OpError("close", destination, errno);
  return {};
}

// `mode_flags` is O_TRUNC to replace the content or O_APPEND to add to it. True only if the open,
// the whole write and the close succeed, tested in that order.
bool WriteText(const std::string& path, const std::string& text, int mode_flags) {
  UniqueFd fd(OpenFile(path, O_WRONLY | O_CREAT | mode_flags, 0777));
  return fd && WriteAll(fd.get(), text) && fd.Close() == 0;
}

// One overwrite pass of SecureErase; the error text, empty on success.
std::string ErasePass(script::JobContext& job, const std::string& path, std::int64_t size,
                      std::vector<unsigned char>& buffer) {
  // Opened without O_TRUNC, so the existing length stays and the bytes are overwritten in place.
  UniqueFd fd(OpenFile(path, O_RDWR));
  if (!fd) return OpError("open", path, errno);
  std::int64_t written = 0;
  do {
    // Asked before every chunk, so a halt takes effect within one chunk even in a large file; the
    // text goes back as this pass's error.
    if (job.Process().HaltRequested(job.CurrentJobID())) return std::string(kHaltSignalText);
    if (written == size) break;  // an empty file: nothing to write in this pass
    // The last chunk is cut to the remaining bytes so the file does not grow: 10000 bytes with a
    // 4096-byte buffer are written as 4096, 4096 and 1808.
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - written));
    try {
      // Fresh random bytes for each chunk; an exception from the generator becomes this pass's
      // error text.
      SecureRandom(buffer.data(), n);
    } catch (const std::exception& e) {
      return e.what();
    }
    ssize_t w = ::pwrite(fd.get(), buffer.data(), n, written);
    if (w < 0) return OpError("write", path, errno);
    if (static_cast<std::size_t>(w) != n) return "Number of bytes written differs from buffer size";
    written += static_cast<std::int64_t>(n);
  } while (written < size);
  // Each pass reaches the disk; otherwise the page cache would keep only the last.
  if (::fsync(fd.get()) != 0) return OpError("sync", path, errno);
  if (fd.Close() != 0) return OpError("close", path, errno);
  return {};
}

// A missing path: LastError gets the system's text, the console and the record the
// fixed `message`.
bool FailNotFound(script::JobContext& job, const script::Operation& op, const std::string& error,
                  const std::string& message) {
  job.SetLastError(error);
  op.Console("!! ERROR: " + message);
  op.Record(404, message);
  return false;
}

// True for "/", "." and ".." and every path whose last element is one of those
// ("a/.", "../", "/x/.."): removing such a tree would take the current folder, a parent
// or the whole file system, and removal would fail only after emptying it.
bool NamesItsOwnParentOrRoot(const std::string& path) {
  // Works on the text alone. "a/./" loses its last slash and ends in ".", while "///" shrinks to
  // "/" because one character is kept.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return true;
  std::size_t slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return last == "." || last == "..";
}

bool RemovePath(script::JobContext& job, const std::string& method, const std::string& path, bool tree) {
  script::Operation op(job, method);
  op.With("mask", path);
  op.Console("~~ " + method + " " + path);
  struct stat st {};
  // Looks at the entry itself, so a dangling link can still be removed. Only ENOENT is reported as
  // not found; other failures go on to the removal below, which reports its own error.
  if (!Stat(path, st, false) && errno == ENOENT) {
    return FailNotFound(job, op, OpError("stat", path, ENOENT), "The system cannot find the path specified");
  }
  // Must stand before the removal, since remove_all deletes the content before it reaches the
  // folder named.
  if (tree && NamesItsOwnParentOrRoot(path)) {
    return op.Fail(400, "refusing to delete the tree [" + path +
                            "]: it names its own folder, a parent folder or the root");
  }
  std::error_code ec;
  if (BadPath(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (tree) {
    // Takes the folder with everything below it, whereas remove in the next branch takes only a
    // file or an empty folder.
    std::filesystem::remove_all(path, ec);
  } else if (::remove(path.c_str()) != 0) {
    ec = std::error_code(errno, std::system_category());
  }
  if (ec) return op.Fail(400, OpError("remove", path, ec));
  std::string message = (tree ? "Directory tree [" : "Directory [") + path + "] has been deleted";
  return op.Succeed(message, ":: " + message);
}

}  // namespace

// ---- helpers for the transfer engine --------------------------------------------------

bool MatchesMask(const std::string& mask, const std::string& name) {
  // An empty mask matches every name; a malformed one matches none.
  return mask.empty() || MatchesPattern(mask, name);
}

LocalListing ListLocalDir(const std::string& folder, const std::string& mask) {
  LocalListing out;
  std::error_code ec;
  std::vector<std::string> names = SortedNames(folder, ec);
  if (ec) {
    out.error = OpError("open", folder, ec);
    return out;
  }
  for (const std::string& name : names) {
    if (!MatchesMask(mask, name)) continue;
    std::string full = JoinPath(folder, name);
    // An entry deleted between reading the folder and inspecting it is left out without an error.
    if (std::optional<Inspected> entry = Inspect(full)) out.entries.push_back(Describe(full, entry->info));
  }
  return out;
}

std::string TryChown(const std::string& path, const std::string& account) {
  if (BadPath(path)) return OpError("chown", path, EINVAL);
  passwd entry{};
  passwd* found = nullptr;
  // Replaced by the lookup's result; an empty account or one with a NUL skips the lookup, leaves
  // `found` null and ends as unknown.
  int rc = ENOENT;
  if (!account.empty() && !BadPath(account)) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    // ERANGE means the buffer was too small for the account's strings. It doubles until it has
    // reached 1 MiB: from 16384 bytes that takes six doublings, and the last try is made at 1 MiB.
    while ((rc = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) return "look up account " + account + ": " + std::system_category().message(rc);
  }
  // The lookup returns 0 with a null result when there is no such account, so this case is
  // separate from a failed lookup.
  if (found == nullptr) return "unknown account [" + account + "]";
  // The user ID lies in `entry` itself and outlives the buffer, which held only the strings. A
  // group of -1 leaves the group as it is.
  if (::chown(path.c_str(), entry.pw_uid, static_cast<gid_t>(-1)) != 0) return OpError("chown", path, errno);
  return {};
}

// ---- script functions ----------------------------------------------------------------

std::vector<DirList> ListDir(script::JobContext& job, const std::string& folder, const std::string& mask) {
  script::Operation op(job, "LISTDIR");
  op.With("mask", folder);
  op.Console("~~ LISTDIR " + folder);
  LocalListing listing = ListLocalDir(folder, mask);
  if (!listing.error.empty()) {
    op.Fail(400, listing.error);
    return {};
  }
  ReportFound(op, listing.entries.size(), folder, mask);
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(listing.entries);
}

std::vector<DirList> ListDirR(script::JobContext& job, const std::string& folder, const std::string& mask) {
  script::Operation op(job, "LISTDIRR");
  op.With("mask", folder);
  op.Console("~~ LISTDIRR " + folder + " [RECURSIVE]");
  // The walk skips what it cannot read, so there is no error to report; a missing folder gives
  // zero items.
  std::vector<DirList> found = WalkTree(folder, mask);
  ReportFound(op, found.size(), folder, mask);
  return found;
}

bool CopyFile(script::JobContext& job, const std::string& source, const std::string& destination) {
  script::Operation op(job, "COPYFILE");
  op.With("source", source).With("destination", destination);
  op.Console("~~ COPYFILE " + source + " -> " + destination);
  if (std::string error = CopyContent(source, destination); !error.empty()) return op.Fail(400, error);
  return op.Succeed("File copied", ":: File [" + source + "] copied to [" + destination + "]");
}

bool MoveFile(script::JobContext& job, const std::string& source, const std::string& destination) {
  script::Operation op(job, "MOVEFILE");
  op.With("source", source).With("destination", destination);
  op.Console("~~ MOVEFILE " + source + " -> " + destination);
  int err = 0;
  if (BadPath(source) || BadPath(destination)) {
    // Tested first because rename would see only the part of the path before the NUL.
    err = EINVAL;
  } else if (::rename(source.c_str(), destination.c_str()) != 0) {
    err = errno;
  }
  // rename works within one file system only, so a move to another one ends here with the system's
  // error. Both paths share the place of one in the text: "rename a b: ...".
  if (err != 0) return op.Fail(400, OpError("rename", source + " " + destination, err));
  return op.Succeed("File moved", ":: File [" + source + "] moved to [" + destination + "]");
}

bool DelFile(script::JobContext& job, const std::string& mask) {
  script::Operation op(job, "DELFILE");
  op.With("mask", mask);
  op.Console("~~ DELFILE " + mask);
  // ExpandPattern needs a well-formed pattern; a malformed one is reported here instead of passing
  // as a mask without matches.
  if (!WellFormed(mask)) return op.Fail(400, "syntax error in pattern");
  // The list is complete before the first removal. The first failure ends the loop with the
  // earlier paths already gone, while a mask that matches nothing counts as success.
  for (const std::string& path : ExpandPattern(mask)) {
    if (::remove(path.c_str()) != 0) return op.Fail(400, OpError("remove", path, errno));
  }
  std::string message = "All files matching the [" + mask + "] mask have been deleted";
  return op.Succeed(message, ":: " + message);
}

bool MakeDir(script::JobContext& job, const std::string& path) {
  script::Operation op(job, "MAKEDIR");
  op.With("path", path);
  op.Console("~~ MAKEDIR " + path);
  std::error_code ec;
  if (BadPath(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (path.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (!std::filesystem::create_directories(path, ec) && !ec &&
             !std::filesystem::is_directory(path, ec)) {
    // create_directories returns false without an error when it created nothing, so the path is
    // checked to be a folder and not some other kind of file.
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return op.Fail(400, OpError("mkdir", path, ec));
  std::string message = "Directory [" + path + "] has been created";
  return op.Succeed(message, ":: " + message);
}

bool DelDir(script::JobContext& job, const std::string& path) {
  return RemovePath(job, "DELDIR", path, false);
}

bool DelTree(script::JobContext& job, const std::string& path) {
  return RemovePath(job, "DELTREE", path, true);
}

bool SecureErase(script::JobContext& job, const std::string& path, std::int64_t passes) {
  script::Operation op(job, "SECUREERASE");
  op.With("FILE", path);
  op.Console("~~ SECUREERASE " + path);
  struct stat st {};
  if (!Stat(path, st)) {
    // Saved at once, because building the error text could change errno before it is compared.
    int err = errno;
    std::string error = OpError("stat", path, err);
    if (err == ENOENT) return FailNotFound(job, op, error, "The system cannot find the file specified");
    return op.Fail(500, error);
  }
  // Read once, so each pass covers the same length even if the file grows meanwhile.
  std::int64_t size = st.st_size;
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::clamp(size, kEraseChunkMin, kEraseChunkMax)));
  // Zero or negative `passes` still mean one pass; the first failing pass ends the job, and the
  // buffer is reused between passes.
  for (std::int64_t pass = 0; pass < std::max<std::int64_t>(passes, 1); ++pass) {
    if (std::string error = ErasePass(job, path, size, buffer); !error.empty()) return op.Fail(500, error);
  }
  std::string message = "File [" + path + "] securely erased";
  return op.Succeed(message, ":: " + message);
}

bool Chown(script::JobContext& job, const std::string& path, const std::string& account) {
  script::Operation op(job, "CHOWN");
  op.With("FILE", path);
  op.Console("~~ CHOWN " + path);
  struct stat st {};
  // Checked ahead of the account lookup, so a missing path is reported as such even when the
  // account is unknown too.
  if (!Stat(path, st)) return op.Fail(500, OpError("stat", path, errno));
  if (std::string error = TryChown(path, account); !error.empty()) return op.Fail(500, error);
  std::string message = "Owner of file [" + path + "] changed to [" + account + "]";
  return op.Succeed(message, ":: " + message);
}

std::string ReadTextFile(const std::string& path) {
  UniqueFd fd(OpenFile(path, kReadOnly));
  if (!fd) return {};
  struct stat st {};
  // A regular file above the limit is refused before anything is read; for pipes and devices the
  // size says nothing, so the loop below counts instead.
  if (::fstat(fd.get(), &st) != 0 ||
      (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes)) {
    return {};
  }
  std::string text, buffer(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Failures return an empty text, which the caller cannot tell from an empty file; what was
    // read so far is dropped.
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxTextBytes) return {};  // a device or a file that grows while read
  }
}

bool WriteTextToFile(const std::string& path, const std::string& text) {
  return WriteText(path, text, O_TRUNC);
}

bool AppendTextToFile(const std::string& path, const std::string& text) {
  return WriteText(path, text, O_APPEND);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // True for whatever is not a folder, devices and pipes included; a link counts by its target, so
  // a dangling one gives false.
  return Stat(path, st) && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  // "." is answered without asking the system; a link to a folder counts as a folder.
  return path == "." || (Stat(path, st) && S_ISDIR(st.st_mode));
}

}  // namespace ombrix::library

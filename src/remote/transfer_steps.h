// Building blocks of the transfer engine that do not depend on a pass: the overwrite
// policy decision, version names and the local side's file-system steps. Internal to the
// remote module.
//
// Thread-safety: pure functions and plain system calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::remote {

enum class Direction { kDownload, kUpload };

// Size and modification time of one side of a transfer.
struct FileFacts {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

struct PolicySkip {
  std::string policy;   // "NeverOverwrite", "OverwriteIfDiffSize", "OverwriteIfNewer"
  std::string message;  // the Description of the skip
};

// Whether an existing target is kept by `policy`: the newer-file policy skips unless the
// source is strictly newer, comparing both times truncated to `precision_ms`.
std::optional<PolicySkip> PolicySkips(std::int64_t policy, Direction direction, const FileFacts& source,
                                      const FileFacts& target, std::int64_t precision_ms);

// "<folder of path>/.ver" for a "/"-separated path ("/.ver" beside a file in the root,
// ".ver" beside a relative name without folder).
std::string VersionFolder(const std::string& path);

// The version path of `path` with `stamp`; when `taken` says that name is in use,
// "-001", "-002", ... are appended (sorting after the plain name). Empty when no free
// name was found.
std::string FreeVersionPath(const std::string& path, const std::string& stamp,
                            const std::function<bool(const std::string&)>& taken);

// Which of `names` (sorted by the caller's rules) a cleanup deletes: after sorting
// descending, everything beyond the first `keep`. A negative `keep` keeps everything.
std::vector<std::string> SurplusVersions(std::vector<std::string> names, std::int64_t keep);

// ---- local side --------------------------------------------------------------------------

struct LocalFacts {
  bool exists = false;
  bool folder = false;
  FileFacts facts;
};
// Looks `path` up following links; `error` is set when it exists but cannot be read.
LocalFacts StatLocal(const std::string& path, std::string& error);

// Each returns the error text, empty on success.
std::string MakeLocalFolders(const std::string& folder);  // with parents, 0777 before the umask
std::string MoveLocal(const std::string& from, const std::string& to);
std::string RemoveLocal(const std::string& path);
std::string SetLocalTimes(const std::string& path, std::int64_t mtime_ms);  // access and modification

// The parent folder of a local path ("." for a bare name).
std::string LocalParent(const std::string& path);

// RFC 3339 text of a time in whole seconds, with the local offset ("Z" for UTC).
std::string TimeText(std::int64_t mtime_ms);

}  // namespace ombrix::remote

// Local file functions: the script functions that list, copy, move, delete, create,
// erase, read and write files and folders of the host, and the silent helpers that the
// transfer engine uses for its local side.
//
// Paths are Linux paths; relative paths are relative to the process's working folder.
// A path that holds a NUL character names no file: every function treats it as an
// invalid argument.
//
// Masks are matched against entry names only, case-sensitively: `*` any run of
// characters, `?` any one character, `[...]` a character class with `-` ranges and `^`
// (or `!`) negation, `\` escapes the next character. An empty mask matches everything;
// a malformed mask (an unclosed class or a trailing `\`) matches nothing.
//
// The reporting functions take the calling job and report by the library's convention
// (script/reporting.h): console lines, `LastError` on failure, one program-log record
// and the result. The others never report; their result alone tells.
//
// Thread-safety: the reporting functions run on the job's script thread; the silent
// helpers may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/job_context.h"

namespace ombrix {

// One directory entry as local and remote listings return it. Scripts see the fields
// by these names (local_files_record.h declares them to the binding layer).
struct DirList {
  std::string Name;            // in listings: the entry's full path
  std::string Type;            // "DIR" for a folder, "FILE" for anything else
  std::int64_t Size = 0;       // bytes; 0 for folders
  std::int64_t TimeStamp = 0;  // last modification, JSTime
};

}  // namespace ombrix

namespace ombrix::library {

// ---- helpers for the transfer engine (no reporting) --------------------------------

// True when `name` matches `mask` by the mask rules above.
bool MatchesMask(const std::string& mask, const std::string& name);

// A folder's matching entries in name order, or why the folder could not be read.
struct [[nodiscard]] LocalListing {
  std::vector<DirList> entries;
  std::string error;  // empty when the folder was read
};

// The entries of `folder` whose names match `mask`, each named by its full path
// (folder and name joined, cleaned). A symbolic link is described by what it points to
// (by itself when that is missing). Entries that vanish while listed are left out.
LocalListing ListLocalDir(const std::string& folder, const std::string& mask);

// Makes `account` the owner of `path` (the group is left as it is). Returns the error
// text, empty on success; an account the system does not know is an error.
[[nodiscard]] std::string TryChown(const std::string& path, const std::string& account);

// ---- script functions ----------------------------------------------------------------

// "LISTDIR": the matching entries of `folder`; an empty list when it cannot be read.
std::vector<DirList> ListDir(script::JobContext& job, const std::string& folder, const std::string& mask);

// "LISTDIRR": every entry of the tree below `folder`, the folder itself first, depth
// first in name order, that matches `mask`. Entries that cannot be read (and a missing
// folder) are skipped; folders reached through symbolic links are listed but not
// entered, so a link cycle cannot make the walk endless.
std::vector<DirList> ListDirR(script::JobContext& job, const std::string& folder, const std::string& mask);

// "COPYFILE": copies the bytes and the permission bits of `source` to the file
// `destination` (created with 0666 or truncated). Copying a file onto itself fails
// rather than truncating it.
bool CopyFile(script::JobContext& job, const std::string& source, const std::string& destination);

// "MOVEFILE": renames `source` to `destination`, replacing an existing file there (not a
// folder); fails across file systems.
bool MoveFile(script::JobContext& job, const std::string& source, const std::string& destination);

// "DELFILE": deletes every path matching the path pattern `mask` (wildcards in any
// element), in name order within each folder; stops at the first failure. Nothing
// matching is success.
bool DelFile(script::JobContext& job, const std::string& mask);

// "MAKEDIR": creates the folder with its missing parents (0777); an existing folder is
// success.
bool MakeDir(script::JobContext& job, const std::string& path);

// "DELDIR": removes an empty folder or a single file. "DELTREE": removes the path with
// everything below it; the root and a path whose last element is "." or ".." are
// refused (status 400) before anything is removed. Both fail with status 404 when the
// path does not exist.
bool DelDir(script::JobContext& job, const std::string& path);
bool DelTree(script::JobContext& job, const std::string& path);

// "SECUREERASE": overwrites the file's content `passes` times (1 when `passes` < 1) with
// cryptographically secure random bytes, in chunks of 4 KiB to 1 MiB, and flushes each
// pass to the disk. The file keeps its name and size. The job's halt query is asked
// before each chunk: a halt ends the erase with the halt text.
bool SecureErase(script::JobContext& job, const std::string& path, std::int64_t passes);

// Size limits of SecureErase's chunks.
inline constexpr std::int64_t kEraseChunkMin = 4096;
inline constexpr std::int64_t kEraseChunkMax = 1 << 20;

// "CHOWN": TryChown with reporting; a missing path fails first.
bool Chown(script::JobContext& job, const std::string& path, const std::string& account);

// Silent text-file functions: the whole content ("" on any failure, and for content
// larger than kMaxTextBytes, core/text_limits.h); write or append
// the text (a new file gets 0777), false when the file could not be opened or written.
std::string ReadTextFile(const std::string& path);
bool WriteTextToFile(const std::string& path, const std::string& text);
bool AppendTextToFile(const std::string& path, const std::string& text);

// True when `path` exists and is not a folder / is a folder; false on every failure to
// inspect it. DirExists(".") is true without looking.
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);

}  // namespace ombrix::library

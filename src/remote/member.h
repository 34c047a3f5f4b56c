// A member of the remote client contract: the protocol- or store-specific part of a
// remote file client (SFTP, FTPS, S3, ...). A member only moves bytes and metadata; the
// contract operations, their reporting and every transfer policy (overwrite policies,
// temporary names, versions, encryption, post-transfer steps) live once in RemoteClient
// and the transfer engine, which branch on the member's Capabilities and never on its
// type.
//
// Paths are remote paths with "/" separators, passed as the script gave them (after the
// engine's own joining); a member maps them onto its protocol.
//
// Error contract: every primitive returns a RemoteStatus (or a RemoteResult) whose text
// is what the script sees in `LastError`. A missing path is told apart by the code
// kNotFound (use kNotFoundText unless the server's own words say more); everything else
// is kFailed. Primitives never throw.
//
// Thread-safety: a member belongs to one client object and is used by its job's script
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remote/io/streams.h"

namespace ombrix::remote {

inline constexpr std::string_view kNotFoundText = "file does not exist";

enum class RemoteErrc { kOk, kNotFound, kFailed };

class [[nodiscard]] RemoteStatus {
 public:
  RemoteStatus() = default;  // success
  static RemoteStatus NotFound(std::string text = std::string(kNotFoundText)) {
    return {RemoteErrc::kNotFound, std::move(text)};
  }
  static RemoteStatus Failed(std::string text) { return {RemoteErrc::kFailed, std::move(text)}; }

  bool ok() const { return code_ == RemoteErrc::kOk; }
  bool not_found() const { return code_ == RemoteErrc::kNotFound; }
  RemoteErrc code() const { return code_; }
  const std::string& error() const { return error_; }  // empty on success

 private:
  RemoteStatus(RemoteErrc code, std::string error) : code_(code), error_(std::move(error)) {}
  RemoteErrc code_ = RemoteErrc::kOk;
  std::string error_;
};

// A value or the status that tells why there is none.
template <class T>
class [[nodiscard]] RemoteResult {
 public:
  RemoteResult(T value) : state_(std::move(value)) {}               // NOLINT: implicit by design
  RemoteResult(RemoteStatus status) : state_(std::move(status)) {}  // NOLINT; REQUIRES: !status.ok()

  bool ok() const { return std::holds_alternative<T>(state_); }
  bool not_found() const { return !ok() && std::get<RemoteStatus>(state_).not_found(); }
  RemoteStatus status() const { return ok() ? RemoteStatus() : std::get<RemoteStatus>(state_); }
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<RemoteStatus>(state_).error();
  }
  // REQUIRES: ok()
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, RemoteStatus> state_;
};

enum class EntryKind { kFile, kFolder, kLink };

// One remote entry as a listing or a lookup gives it.
struct RemoteEntry {
  std::string name;  // List: the bare name; Stat: as the member states it (see Stat)
  EntryKind kind = EntryKind::kFile;
  std::int64_t size = 0;      // bytes; 0 for folders where the server gives none
  std::int64_t mtime_ms = 0;  // last modification, milliseconds since 1970-01-01 UTC
};

// A remote file opened for reading, with what the server says about it.
struct RemoteSource {
  std::unique_ptr<ByteReader> reader;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

struct WriteOptions {
  // Members whose Capabilities say times_with_write keep this modification time with
  // the new file (there is no separate SetTimes afterwards).
  std::optional<std::int64_t> mtime_ms;
};

// What a rename does when the new path exists.
enum class RenameKind {
  kReplaces,        // atomically replaces the existing target
  kRefuses,         // fails and leaves both paths as they were
  kCopyThenDelete,  // not atomic: a server-side copy followed by a delete of the source
};

// What a member can do; the engine and the shared tests ask these, never the type.
struct Capabilities {
  // Folders exist on their own (SFTP, FTP). False where they are emulated by markers
  // or key prefixes (object stores): an empty folder may not survive, and a listing of a
  // folder that was never made may succeed empty.
  bool real_folders = true;
  // SetTimes works on an existing file (after an upload, the engine's TOUCH step).
  bool set_times = true;
  // The modification time travels with OpenWrite (WriteOptions); no TOUCH step follows.
  bool times_with_write = false;
  RenameKind rename = RenameKind::kRefuses;
  // Modification times are kept in multiples of this many milliseconds (1000 where the
  // protocol has whole seconds); the newer-file policy compares times at this precision.
  std::int64_t time_precision_ms = 1000;
  // Estimated bytes of listing traffic per entry beyond the entry's name.
  std::int64_t list_entry_bytes = 16;
  // OpenRead's size is exactly what the reader yields, so a shorter copy is a failed
  // download (without encryption). False where the size is only advisory.
  bool exact_read_size = true;
  // Failures of the post-download steps set `LastError` as well as printing the error.
  bool post_download_errors_set_last_error = true;
  // A failed single-file download sets `LastError` itself (the pass sets it from the
  // outcome in any case). False where the step only records and prints the failure.
  bool download_step_sets_last_error = true;
  // A recursive download puts the matching files of every remote sub-folder side by side
  // in the one local folder (object stores list the whole tree under the pattern's
  // folder), instead of re-creating the sub-folders locally.
  bool flat_recursive_download = false;
  // An upload's content figure is the local file's size, and the server's final reply
  // alone confirms completeness (no short-transfer check of the bytes sent). For
  // protocols whose write confirmation covers the whole stream (FTP's 226).
  bool upload_counts_local_size = false;
  // Folders exist only as the prefix of the keys below them (no markers): a folder path
  // with nothing below is no folder, removing it deletes nothing, it cannot be renamed,
  // and Stat of a folder path finds nothing (Azure Blob Storage).
  bool prefix_folders = false;
  // An upload pass whose local folder is missing sets `LastError` to the error of looking
  // it up (Google Cloud Storage); elsewhere the pass only returns false.
  bool missing_upload_folder_sets_last_error = false;
  // A folder rename whose old marker is missing leaves the store's error text in
  // `LastError` rather than the "Directory [...] not found" message (Google Cloud Storage).
  bool folder_rename_keeps_store_error = false;
};

class Member {
 public:
  virtual ~Member() = default;

  virtual const Capabilities& Caps() const = 0;

  // The entries of `folder` in the server's order, without "." and "..". Links are
  // kLink where the protocol tells them apart and the member does not follow them.
  // Errors: kNotFound when `folder` does not exist; kFailed otherwise.
  virtual RemoteResult<std::vector<RemoteEntry>> List(const std::string& folder) = 0;

  // Looks up one path, following links. `name` is the last element of the path unless
  // the member documents otherwise. Errors: kNotFound when nothing is there.
  virtual RemoteResult<RemoteEntry> Stat(const std::string& path) = 0;

  // Opens a file for reading with its size and modification time.
  // Errors: kNotFound when the file does not exist.
  virtual RemoteResult<RemoteSource> OpenRead(const std::string& path) = 0;

  // Creates the file or truncates it; its folder exists. The writer's Close() commits
  // the content and reports the last error; the content is complete only after it.
  virtual RemoteResult<std::unique_ptr<ByteWriter>> OpenWrite(const std::string& path,
                                                              const WriteOptions& options) = 0;

  // Creates the folder and every missing parent; an existing folder is no error.
  virtual RemoteStatus MakeDirAll(const std::string& path) = 0;
  // Removes one empty folder. Errors: kNotFound when it does not exist.
  virtual RemoteStatus RemoveDir(const std::string& path) = 0;
  // Removes one file. Errors: kNotFound when it does not exist.
  virtual RemoteStatus RemoveFile(const std::string& path) = 0;
  // Renames a file or a folder; Caps().rename tells what happens to an existing target.
  virtual RemoteStatus Rename(const std::string& from, const std::string& to) = 0;
  // Sets the access and modification times of a file. REQUIRES: Caps().set_times.
  virtual RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) = 0;
};

}  // namespace ombrix::remote

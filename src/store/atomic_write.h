// Atomic replacement of a file: a reader of the target sees either the previous complete
// content or the new complete content, never a mixture, also across a crash.
//
// The system calls go through `FileSystem`, so that tests can fail any one of them (disk
// full, failed sync, failed rename) by overriding one method.
// Thread-safety: AtomicWrite may be called from any thread; writers of the same target
// race and the last rename wins.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "store/store_status.h"

namespace ombrix {

// The file-system calls an atomic write makes. Every method reports failure as an error
// code; the default implementations call the operating system.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path`, which must not exist yet, for writing; owner-only permissions.
  virtual std::error_code CreateNew(const std::filesystem::path& path, int& fd);
  virtual std::error_code Write(int fd, std::string_view data);
  // Flushes the file's data and metadata to stable storage.
  virtual std::error_code Sync(int fd);
  virtual std::error_code SetPermissions(int fd, std::filesystem::perms perms);
  virtual std::error_code Close(int fd);
  // Replaces `to` (if it exists) by `from`.
  virtual std::error_code Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code Remove(const std::filesystem::path& path);
  // Makes a completed rename inside `folder` durable.
  virtual std::error_code SyncFolder(const std::filesystem::path& folder);
};

// The operating system's file system.
FileSystem& SystemFileSystem();

// Writes `bytes` to a new temporary file beside `path` (its base name followed by a random
// decimal number), flushes it to stable storage, gives it `perms`, renames it over `path`
// and then flushes the folder. On failure the temporary file is removed, `path` keeps its
// previous content, and the status carries the first error: of the write or flush, else
// of the close, else of the permission change, else of the rename. A failed folder flush
// is reported although `path` already holds the new content.
StoreStatus AtomicWrite(const std::filesystem::path& path, std::string_view bytes,
                        std::filesystem::perms perms, FileSystem& fs = SystemFileSystem());

// Creates `folder` and its missing parents with `perms` (reduced by the process umask).
// Fails when a component exists and is not a folder.
StoreStatus MakeFolders(const std::filesystem::path& folder, std::filesystem::perms perms);

}  // namespace ombrix

// Where the record store keeps the sealed bytes of its records.
//
// The store names every record by a file path below the configuration directory
// (cfg/users/<hash>, cfg/init, ...) and hands the medium only sealed bytes: the medium
// never sees a record in clear. The default medium is the configuration directory
// itself, one file per record; a cluster of service nodes keeps the same bytes under
// the same paths in its shared database instead (cluster/shared_records.h).
//
// Thread-safety: a medium is used by every thread of the service at once; each
// implementation must allow that.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_status.h"

namespace ombrix {

class RecordMedium {
 public:
  virtual ~RecordMedium() = default;

  // Replaces the record at `file` with `sealed` as a whole: a reader sees the previous
  // bytes or the new ones, never a mixture. Errors: kIo.
  virtual StoreStatus Write(const std::filesystem::path& file, std::string_view sealed) const = 0;
  // The sealed bytes of the record at `file`. Errors: no such record (kNotFound), any
  // other failure (kIo).
  virtual StoreResult<std::string> Read(const std::filesystem::path& file) const = 0;
  // The records directly in `folder` whose file names `is_record_name` accepts, sorted
  // by path. A folder that was never written to may be kNotFound or empty.
  virtual StoreResult<std::vector<std::filesystem::path>> List(
      const std::filesystem::path& folder,
      const std::function<bool(std::string_view)>& is_record_name) const = 0;
  // Deletes the record at `file`. Errors: no such record (kNotFound), the removal (kIo).
  virtual StoreStatus Remove(const std::filesystem::path& file) const = 0;
  // Whether there is a record at `file`; false also when that cannot be told.
  virtual bool Exists(const std::filesystem::path& file) const = 0;
};

// One file per record below the configuration directory, written atomically with
// owner-only permissions, folders created as needed with owner-only permissions.
// Entries of a record folder that are neither folders nor regular files (a named pipe, a
// device, a dangling link) are left out of listings and told to `report_stray`, which
// may be empty and is called on the listing's thread.
class RecordFiles final : public RecordMedium {
 public:
  static constexpr std::filesystem::perms kFolderPerms = std::filesystem::perms::owner_all;
  static constexpr std::filesystem::perms kFilePerms =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

  explicit RecordFiles(std::function<void(const std::filesystem::path&)> report_stray = {})
      : report_stray_(std::move(report_stray)) {}

  StoreStatus Write(const std::filesystem::path& file, std::string_view sealed) const override;
  StoreResult<std::string> Read(const std::filesystem::path& file) const override;
  StoreResult<std::vector<std::filesystem::path>> List(
      const std::filesystem::path& folder,
      const std::function<bool(std::string_view)>& is_record_name) const override;
  StoreStatus Remove(const std::filesystem::path& file) const override;
  bool Exists(const std::filesystem::path& file) const override;

 private:
  std::function<void(const std::filesystem::path&)> report_stray_;
};

}  // namespace ombrix

// The record store's records in the cluster's database: the medium that lets every node
// of a cluster read and write the same administrators, API keys, scripts, secrets, cron
// entries and initialisation marker.
//
// A record keeps its path: the row of cfg/users/<hash> is (folder "cfg/users", name
// "<hash>") in ombrix_records, and listings answer the same paths below the configuration
// directory that the files would have, so callers of Files/LoadUsingFilename need not
// know where the records live. The rows hold exactly the sealed bytes a file would hold;
// the configuration key never reaches the database, so a dump of it reveals nothing.
//
// Thread-safety: any thread may call any method; each call takes a connection of the
// database's pool.
#pragma once

#include "cluster/database.h"
#include "core/config_dir.h"
#include "store/record_medium.h"

namespace ombrix::cluster {

class SharedRecords final : public RecordMedium {
 public:
  // `db` must outlive this object. `config` is the root that record paths start with.
  SharedRecords(Database& db, ConfigDir config) : db_(db), root_(std::move(config.root)) {}

  StoreStatus Write(const std::filesystem::path& file, std::string_view sealed) const override;
  StoreResult<std::string> Read(const std::filesystem::path& file) const override;
  // Never kNotFound: a folder without records lists as empty.
  StoreResult<std::vector<std::filesystem::path>> List(
      const std::filesystem::path& folder,
      const std::function<bool(std::string_view)>& is_record_name) const override;
  StoreStatus Remove(const std::filesystem::path& file) const override;
  bool Exists(const std::filesystem::path& file) const override;

 private:
  struct Key {
    std::string folder, name;
  };
  // The row of `file`; nothing for a path outside the configuration directory.
  std::optional<Key> KeyOf(const std::filesystem::path& file) const;

  Database& db_;
  std::filesystem::path root_;
};

}  // namespace ombrix::cluster

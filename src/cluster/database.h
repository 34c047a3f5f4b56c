// The cluster's shared PostgreSQL database as the service uses it: a pool of
// connections, the versioned schema of the cluster's tables, and the names of the
// notification channels.
//
// Tables (all in the connection's current schema, so that several clusters, or test
// runs, can share one database under separate schemas):
//   ombrix_schema     the applied schema version (one row)
//   ombrix_records    sealed records by folder and file name, as the record store keeps them
//   ombrix_secrets    sealed cluster-wide secrets (the token-signing secret)
//   ombrix_tokens     administrator tokens by SHA-256 digest: owner, expiry, revoked
//   ombrix_nodes      the nodes with their last heartbeat
//   ombrix_jobs       every job: status, the node running it, its sealed task and record
//   ombrix_cron_fired one row per cron activation fired, so that each fires once
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cluster/pg.h"

namespace ombrix::cluster {

// The schema version this program writes and reads.
inline constexpr int kSchemaVersion = 1;

class Database {
 public:
  // Connects, then brings the schema up to kSchemaVersion (the first node to start does
  // the work; the others wait on its lock and find it done). Throws PgError when the
  // database cannot be reached or a migration fails, and when the schema is newer than
  // this program's ("cluster database schema version N is newer than this program's M").
  Database(const std::string& conninfo, int pool_size);

  PgPool& pool() { return pool_; }
  // The notification channel for `purpose` ("halt", "jobs", "cron"): one per schema.
  std::string Channel(std::string_view purpose) const {
    return "ombrix_" + std::string(purpose) + "_" + schema_;
  }
  const std::string& schema() const { return schema_; }
  const std::string& conninfo() const { return pool_.conninfo(); }

 private:
  PgPool pool_;
  std::string schema_;
};

// Applies the migrations above the database's version, each in its own transaction,
// holding the schema's advisory lock; returns the version found before. Throws as
// Database's constructor.
int Migrate(PgConnection& conn);

}  // namespace ombrix::cluster

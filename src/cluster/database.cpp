/*
 * Brings the database schema up to kSchemaVersion when a Database is constructed. The constructor
 * runs Migrate on a pooled connection and then records that connection's current schema. Migrate
 * applies the missing steps in array order and stores the version after each, all inside one
 * transaction, so a failed step does not leave a half-upgraded schema.
 */
#include "cluster/database.h"

#include <array>

namespace ombrix::cluster {
namespace {

struct Migration {
  int version;
  std::string_view sql;
};

// Each step moves the schema from version-1 to version. Steps are never edited once
// released: a change is a new step.
constexpr std::array kMigrations = {
    Migration{1, R"sql(
CREATE TABLE ombrix_records (
  folder text NOT NULL,
  name text NOT NULL,
  sealed bytea NOT NULL,
  PRIMARY KEY (folder, name));
CREATE TABLE ombrix_secrets (
  name text PRIMARY KEY,
  sealed bytea NOT NULL);
CREATE TABLE ombrix_tokens (
  digest text PRIMARY KEY,
  name text NOT NULL,
  expires bigint NOT NULL,
  revoked boolean NOT NULL DEFAULT false);
CREATE INDEX ombrix_tokens_name ON ombrix_tokens (name);
CREATE INDEX ombrix_tokens_expires ON ombrix_tokens (expires);
CREATE TABLE ombrix_nodes (
  id text PRIMARY KEY,
  address text NOT NULL,
  runners integer NOT NULL,
  started timestamptz NOT NULL DEFAULT now(),
  seen timestamptz NOT NULL DEFAULT now());
CREATE TABLE ombrix_jobs (
  id text PRIMARY KEY,
  status integer NOT NULL,
  node text,
  name text NOT NULL,
  posted timestamptz NOT NULL DEFAULT clock_timestamp(),
  stopped timestamptz,
  halt boolean NOT NULL DEFAULT false,
  task bytea NOT NULL,
  record jsonb NOT NULL);
CREATE INDEX ombrix_jobs_waiting ON ombrix_jobs (posted) WHERE status = 0 AND node IS NULL;
CREATE INDEX ombrix_jobs_active ON ombrix_jobs (name) WHERE status < 100;
CREATE INDEX ombrix_jobs_ended ON ombrix_jobs (stopped) WHERE status >= 100;
CREATE TABLE ombrix_cron_fired (
  cron_id text NOT NULL,
  activation bigint NOT NULL,
  node text NOT NULL,
  PRIMARY KEY (cron_id, activation));
)sql"},
};

// Breaks the build when a step is added without raising kSchemaVersion, or the reverse. Only the
// last entry is compared, so steps must stay in ascending order.
static_assert(kMigrations.back().version == kSchemaVersion);

}  // namespace

// Returns the version found before the upgrade, 0 for a new schema.
int Migrate(PgConnection& conn) {
  int found = 0;
  // The lock lasts until the transaction ends. Its key contains the schema name, so clusters in
  // different schemas of one database normally do not wait for each other.
  conn.Transaction([&] {
    // Two nodes starting at once: the second waits here until the first has committed.
    conn.Exec("SELECT pg_advisory_xact_lock(hashtext('ombrix-schema:' || current_schema()))");
    conn.Exec("CREATE TABLE IF NOT EXISTS ombrix_schema (version integer NOT NULL)");
    PgResult rows = conn.Exec("SELECT version FROM ombrix_schema");
    if (rows.Rows() == 0) {
      // Gives the UPDATE below its single row to change; without it the version would never be
      // stored.
      conn.Exec("INSERT INTO ombrix_schema (version) VALUES (0)");
    } else {
      found = static_cast<int>(rows.Int(0, 0));
    }
    if (found > kSchemaVersion) {
      throw PgError("cluster database schema version " + std::to_string(found) +
                    " is newer than this program's " + std::to_string(kSchemaVersion) +
                    ": upgrade this node before it joins the cluster");
    }
    for (const Migration& step : kMigrations) {
      // With version 0 found, step 1 runs; with 1 found, it is skipped.
      if (step.version <= found) continue;
      conn.Exec(step.sql);
      conn.Exec("UPDATE ombrix_schema SET version = $1", {step.version});
    }
  });
  return found;
}

Database::Database(const std::string& conninfo, int pool_size) : pool_(conninfo, pool_size) {
  pool_.With([&](PgConnection& conn) {
    Migrate(conn);
    schema_ = conn.Exec("SELECT current_schema()").Text(0, 0);
  });
}

}  // namespace ombrix::cluster

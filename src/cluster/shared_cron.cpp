#include "cluster/shared_cron.h"

#include <chrono>

namespace ombrix::cluster {
namespace {

constexpr std::int64_t kPruneEverySeconds = 60;

}  // namespace

SharedCron::SharedCron(Database& db, std::string node, std::function<std::int64_t()> unix_now)
    : db_(db), node_(std::move(node)), unix_now_(std::move(unix_now)) {}

std::int64_t SharedCron::Now() const {
  if (unix_now_) return unix_now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SharedCron::Claim(const std::string& cron_id, std::int64_t activation) {
  const std::int64_t now = Now();
  // Its claim may already be pruned: such an old activation is not made up.
  if (activation < now - kRetentionSeconds) return false;
  std::int64_t last = last_prune_.load();
  if (now - last >= kPruneEverySeconds && last_prune_.compare_exchange_strong(last, now)) {
    try {
      Prune(now);
    } catch (const PgError&) {  // the next round tries again; the claim below decides
    }
  }
  PgResult inserted = db_.pool().With([&](PgConnection& conn) {
    return conn.Exec(
        "INSERT INTO ombrix_cron_fired (cron_id, activation, node) VALUES ($1, $2, $3) "
        "ON CONFLICT (cron_id, activation) DO NOTHING",
        {cron_id, activation, node_});
  });
  return inserted.Affected() == 1;
}

void SharedCron::Announce(const std::string& id) {
  db_.pool().With([&](PgConnection& conn) { return conn.Exec("SELECT pg_notify($1, $2)", {Channel(), id}); });
}

std::int64_t SharedCron::Prune(std::int64_t unix_now) {
  PgResult deleted = db_.pool().With([&](PgConnection& conn) {
    return conn.Exec("DELETE FROM ombrix_cron_fired WHERE activation < $1", {unix_now - kRetentionSeconds});
  });
  return deleted.Affected();
}

}  // namespace ombrix::cluster

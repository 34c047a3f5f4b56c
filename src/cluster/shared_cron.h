// Cron in a cluster: every node schedules every stored cron entry, and the nodes claim
// each activation in ombrix_cron_fired, so that it fires on exactly one of them; and the
// announcement that tells the other nodes an entry was created or removed.
//
// Thread-safety: any thread may call any method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cluster/database.h"

namespace ombrix::cluster {

class SharedCron {
 public:
  // How long the claims of past activations are kept. An activation scheduled longer
  // ago than this (a node that slept through it) is never claimed.
  static constexpr std::int64_t kRetentionSeconds = 24 * 60 * 60;

  // `db` must outlive this object; `node` names this node in its claims; `unix_now`
  // (seconds) defaults to the system clock.
  SharedCron(Database& db, std::string node, std::function<std::int64_t()> unix_now = {});

  // Claims activation `activation` (see service::CronClaim) of cron entry `cron_id` for
  // this node: true when no node had claimed it before. Claims older than
  // kRetentionSeconds are deleted now and then (at most once a minute). Throws PgError.
  bool Claim(const std::string& cron_id, std::int64_t activation);

  // Tells every node (this one included) listening on Channel() that the cron entry `id`
  // was created, changed or removed; they answer with CronJobs::Reload(id). Throws PgError.
  void Announce(const std::string& id);
  // The notification channel of Announce.
  std::string Channel() const { return db_.Channel("cron"); }

  // Deletes the claims of activations before `unix_now` - kRetentionSeconds; returns how many.
  std::int64_t Prune(std::int64_t unix_now);

 private:
  std::int64_t Now() const;

  Database& db_;
  std::string node_;
  std::function<std::int64_t()> unix_now_;
  std::atomic<std::int64_t> last_prune_{0};
};

}  // namespace ombrix::cluster

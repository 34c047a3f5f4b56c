// Scheduled jobs: the stored cron entries handed to one cron scheduler, whose
// activations post FileRunner or ScriptRunner jobs to the job board.
//
// In a cluster every node schedules every stored entry; an activation's job is queued
// only by the node that wins its claim (see CronClaim), and nodes follow the entries
// created or removed elsewhere through Reload and Resync.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/cron_scheduler.h"
#include "service/job_board.h"
#include "store/record_store.h"

namespace ombrix::service {

// Asked by an activation just before it queues its job: true lets it queue, false drops
// the activation (another node of the cluster has it). `activation` names the scheduled
// activation: its time in Unix seconds; for an "@every" entry the start of the interval
// it falls in, counted in whole intervals from 1970, so that nodes which started at
// different times name it alike. An exception counts as false.
using CronClaim = std::function<bool(const std::string& cron_id, std::int64_t activation)>;

class CronJobs {
 public:
  // `store` and `board` must outlive this object. Without `claim` every activation
  // posts its job (a single service).
  CronJobs(const RecordStore& store, JobBoard& board, CronSchedulerOptions options = {},
           CronClaim claim = {});

  // Loads every stored cron entry and starts the scheduler. False (scheduler not
  // started) when the cron folder cannot be listed or a stored definition is rejected.
  bool StartCron();
  // Adds an entry for `job` under its definition; the parse error when it is rejected.
  std::optional<std::string> Add(const CronJob& job);
  // As Add, answering the new entry's number, which RemoveEntry takes. The entry is taken
  // for one about to be saved: Resync leaves it alone for kSaveGrace even while the store
  // does not hold it yet.
  CronResult<CronEntryId> AddEntry(const CronJob& job);
  // Removes exactly this entry, and no other entry of the same job ID; false when gone.
  bool RemoveEntry(CronEntryId entry);
  // Removes the entry of the cron job with this ID; "job ID not found" when none has it.
  std::optional<std::string> CronDel(const std::string& id);
  // No activation fires afterwards, and the activations under way (which only queue a
  // job) have returned.
  void Stop() { scheduler_.Stop(); }

  // Brings the entries in line with the stored cron entries: schedules those not yet
  // scheduled, replaces those whose stored entry changed, and drops those no longer
  // stored. Entries whose stored record cannot be read are left as they are. False, and
  // nothing changed, when the store cannot be listed.
  bool Resync();
  // As Resync for the one entry `id`: (re)scheduled from the store when stored, dropped
  // when not. False, and nothing changed, when the store fails otherwise.
  bool Reload(const std::string& id);
  // The cron entries scheduled, in the order they were added.
  std::vector<CronJob> Scheduled() const;

  // How long an entry added through AddEntry counts as stored before the store holds it.
  static constexpr std::chrono::seconds kSaveGrace{60};

  // One activation of `job`: queues its file or stored script unless a job of the same
  // file or script is running. With `activation` (see CronClaim) the claim is asked
  // first.
  void Run(const CronJob& job, std::optional<std::int64_t> activation = std::nullopt);

 private:
  struct Planned {
    CronJob job;
    // Set for an entry from AddEntry until the store has been seen holding it.
    std::optional<std::chrono::steady_clock::time_point> unsaved_since;
  };

  // Schedules `job`; REQUIRES: mutex_ held.
  CronResult<CronEntryId> Schedule(const CronJob& job, bool unsaved);
  // Makes the entries of `id` match `stored` (nothing: drop them, except unsaved ones
  // within their grace); REQUIRES: mutex_ held.
  void Reconcile(const std::string& id, const std::optional<CronJob>& stored,
                 std::chrono::steady_clock::time_point listed_at);
  // Whether queuing may go ahead for this activation.
  bool Claimed(const CronJob& job, std::optional<std::int64_t> activation);

  const RecordStore& store_;
  JobBoard& board_;
  const TimeZonePtr zone_;
  const CronClaim claim_;
  CronScheduler scheduler_;
  mutable std::mutex mutex_;                  // guards scheduled_; taken before the scheduler's
  std::map<CronEntryId, Planned> scheduled_;  // by entry, so in the order added
};

}  // namespace ombrix::service

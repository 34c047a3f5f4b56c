// Scheduled jobs: the stored cron entries handed to one cron scheduler, whose
// activations post FileRunner or ScriptRunner jobs to the job board.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/cron_scheduler.h"
#include "service/job_board.h"
#include "store/record_store.h"

namespace ombrix::service {

class CronJobs {
 public:
  // `store` and `board` must outlive this object.
  CronJobs(const RecordStore& store, JobBoard& board, CronSchedulerOptions options = {});

  // Loads every stored cron entry and starts the scheduler. False (scheduler not
  // started) when the cron folder cannot be listed or a stored definition is rejected.
  bool StartCron();
  // Adds an entry for `job` under its definition; the parse error when it is rejected.
  std::optional<std::string> Add(const CronJob& job);
  // As Add, answering the new entry's number, which RemoveEntry takes.
  CronResult<CronEntryId> AddEntry(const CronJob& job);
  // Removes exactly this entry, and no other entry of the same job ID; false when gone.
  bool RemoveEntry(CronEntryId entry) { return scheduler_.Remove(entry); }
  // Removes the entry of the cron job with this ID; "job ID not found" when none has it.
  std::optional<std::string> CronDel(const std::string& id);
  // No activation fires afterwards, and the activations under way (which only queue a
  // job) have returned.
  void Stop() { scheduler_.Stop(); }

  // One activation of `job`: queues its file or stored script unless a job of the same
  // file or script is running.
  void Run(const CronJob& job);

 private:
  const RecordStore& store_;
  JobBoard& board_;
  CronScheduler scheduler_;
};

}  // namespace ombrix::service

/*
 * Keeps a cron scheduler's entries in line with the stored cron records and turns an activation
 * into a job on the board. Entries come in at start, through Add and AddEntry, or through Resync
 * and Reload, which share Reconcile; each path ends in Schedule, which parses the definition and
 * binds an action that calls Run. scheduled_ mirrors the scheduler's entries, so a change touches
 * both while mutex_ is held. Run takes no lock here, since it works from the copy of the job bound
 * into its action.
 */
#include "service/cron_jobs.h"

#include <exception>
#include <filesystem>
#include <set>

#include "core/ids.h"

namespace ombrix::service {
namespace {

// The scheduler's zone, which CronJobs parses definitions in.
TimeZonePtr ZoneOf(const CronSchedulerOptions& options) {
  return options.zone ? options.zone : LocalTimeZone();
}

// The name of an activation scheduled at `scheduled` (see CronClaim).
std::int64_t ActivationOf(Clock::time_point scheduled, std::optional<std::chrono::seconds> interval) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(scheduled.time_since_epoch()).count();
  if (!interval || interval->count() <= 0) return seconds;
  const std::int64_t step = interval->count();
  // The second modulo keeps the remainder non-negative before 1970. With a step of 90, second 1000
  // leaves 10 and is named 990; second -10 leaves 80 and is named -90.
  const std::int64_t remainder = ((seconds % step) + step) % step;
  return seconds - remainder;
}

// Compares the JSON text of both records, so a difference counts when RecordToJson writes the
// field.
bool SameEntry(const CronJob& a, const CronJob& b) {
  return ToJsonText(RecordToJson(a)) == ToJsonText(RecordToJson(b));
}

}  // namespace

CronJobs::CronJobs(const RecordStore& store, JobBoard& board, CronSchedulerOptions options, CronClaim claim)
    : store_(store),
      board_(board),
      zone_(ZoneOf(options)),
      claim_(std::move(claim)),
      scheduler_(std::move(options)) {}

bool CronJobs::StartCron() {
  auto files = store_.Files<CronJob>();
  // A fresh installation has no cron folder yet: that is an empty schedule, and the
  // scheduler must run so that jobs created later through the API fire.
  const bool no_folder_yet = !files.ok() && files.status().code() == StoreErrc::kNotFound;
  if (!files.ok() && !no_folder_yet) return false;
  for (const auto& file : no_folder_yet ? std::vector<std::filesystem::path>{} : files.value()) {
    auto job = store_.LoadUsingFilename<CronJob>(file);
    // A record that cannot be loaded is passed over, while a loaded one whose definition is
    // rejected ends the start.
    if (!job.ok()) continue;
    if (Add(job.value())) return false;
  }
  scheduler_.Start();
  return true;
}

std::optional<std::string> CronJobs::Add(const CronJob& job) {
  std::lock_guard lock(mutex_);
  auto added = Schedule(job, /*unsaved=*/false);
  if (!added.ok()) return added.error();
  return std::nullopt;
}

CronResult<CronEntryId> CronJobs::AddEntry(const CronJob& job) {
  std::lock_guard lock(mutex_);
  return Schedule(job, /*unsaved=*/true);
}

CronResult<CronEntryId> CronJobs::Schedule(const CronJob& job, bool unsaved) {
  auto schedule = CronSchedule::Parse(job.CronDef, zone_);
  if (!schedule.ok()) return CronError{schedule.error()};
  // Read before the schedule is moved into the scheduler below; empty unless the definition is an
  // "@every" one.
  const std::optional<std::chrono::seconds> interval = schedule.value().interval();
  // A run still under way when the next activation comes makes that activation do nothing.
  CronTimedAction action = SkipIfStillRunning(CronTimedAction(
      [this, job, interval](Clock::time_point scheduled) { Run(job, ActivationOf(scheduled, interval)); }));
  const CronEntryId entry = scheduler_.Add(std::move(schedule).value(), std::move(action), job.ID);
  // Run does not read scheduled_, so an activation does not depend on this bookkeeping being done
  // first.
  Planned& added = scheduled_[entry];
  added.job = job;
  if (unsaved) added.unsaved_since = std::chrono::steady_clock::now();
  return entry;
}

bool CronJobs::RemoveEntry(CronEntryId entry) {
  std::lock_guard lock(mutex_);
  scheduled_.erase(entry);
  return scheduler_.Remove(entry);
}

std::optional<std::string> CronJobs::CronDel(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Takes out the first entry with this ID and stops either way, as the erase has invalidated the
  // iterator.
  for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
    if (it->second.job.ID != id) continue;
    const CronEntryId entry = it->first;
    scheduled_.erase(it);
    if (scheduler_.Remove(entry)) return std::nullopt;
    break;
  }
  return "job ID not found";
}

bool CronJobs::Resync() {
  // Taken before the listing, so that a slow one cannot use up an entry's grace. An entry added at
  // second 100 is spared until 160; a listing begun at 150 and finished at 170 still spares it.
  const auto listed_at = std::chrono::steady_clock::now();
  auto files = store_.Files<CronJob>();
  if (!files.ok() && files.status().code() != StoreErrc::kNotFound) return false;
  std::map<std::string, CronJob> stored;
  std::set<std::string> unreadable;
  for (const auto& file : files.ok() ? files.value() : std::vector<std::filesystem::path>{}) {
    auto job = store_.LoadUsingFilename<CronJob>(file);
    if (job.ok()) {
      stored.emplace(job->ID, std::move(job.value()));
    } else {
      // The ID cannot be read from a record that fails to load, so the file name stands for it.
      unreadable.insert(file.filename().string());
    }
  }
  // Locked only after the store has been read, so file access does not hold up the other methods.
  std::lock_guard lock(mutex_);
  // Collected into a set of its own because Reconcile erases from scheduled_ during the loop
  // below.
  std::set<std::string> ids;
  for (const auto& [entry, scheduled] : scheduled_) ids.insert(scheduled.job.ID);
  for (const auto& [id, job] : stored) ids.insert(id);
  for (const std::string& id : ids) {
    if (unreadable.contains(id)) continue;
    auto found = stored.find(id);
    Reconcile(id, found == stored.end() ? std::nullopt : std::optional<CronJob>(found->second), listed_at);
  }
  return true;
}

bool CronJobs::Reload(const std::string& id) {
  const auto listed_at = std::chrono::steady_clock::now();
  StoreResult<CronJob> job = store_.Load<CronJob>(id);
  // Not found is an answer, namely that the entry is to go; other failures say nothing about it.
  if (!job.ok() && job.status().code() != StoreErrc::kNotFound) return false;
  std::lock_guard lock(mutex_);
  Reconcile(id, job.ok() ? std::optional<CronJob>(job.value()) : std::nullopt, listed_at);
  return true;
}

void CronJobs::Reconcile(const std::string& id, const std::optional<CronJob>& stored,
                         std::chrono::steady_clock::time_point listed_at) {
  bool kept = false;
  for (auto it = scheduled_.begin(); it != scheduled_.end();) {
    Planned& scheduled = it->second;
    if (scheduled.job.ID != id) {
      ++it;
      continue;
    }
    // The first matching entry stays and counts as saved. Further copies fall through and are
    // removed, unless still within their grace.
    if (stored && !kept && SameEntry(scheduled.job, *stored)) {
      kept = true;
      scheduled.unsaved_since.reset();
      ++it;
      continue;
    }
    // An entry added for a save still under way, which the store may not show yet.
    if (scheduled.unsaved_since && *scheduled.unsaved_since + kSaveGrace > listed_at) {
      ++it;
      continue;
    }
    scheduler_.Remove(it->first);
    it = scheduled_.erase(it);
  }
  // A definition the scheduler rejects stays unscheduled, as at start.
  if (stored && !kept) (void)Schedule(*stored, /*unsaved=*/false);
}

std::vector<CronJob> CronJobs::Scheduled() const {
  std::lock_guard lock(mutex_);
  std::vector<CronJob> jobs;
  for (const auto& [entry, scheduled] : scheduled_) jobs.push_back(scheduled.job);
  return jobs;
}

bool CronJobs::Claimed(const CronJob& job, std::optional<std::int64_t> activation) {
  // A call of Run without an activation needs no claim.
  if (!activation || !claim_) return true;
  // The claim reports its own failures; one that throws loses the activation rather
  // than risk running it twice.
  try {
    return claim_(job.ID, *activation);
  } catch (const std::exception&) {
    return false;
  }
}

// The claim comes last, after the checks that can drop the activation. Asked earlier, a node
// without the file, or with the job already running, could win the claim and then queue nothing.
void CronJobs::Run(const CronJob& cron, std::optional<std::int64_t> activation) {
  JobInfoObj record;
  record.JobID = ShortUID();
  record.RunBy = "cron";
  record.Params = cron.Params;
  if (cron.JobType == "FILE") {
    std::error_code ec;
    // With the error code passed in, a failed lookup counts as no regular file instead of
    // throwing.
    if (cron.FileName.empty() || !std::filesystem::is_regular_file(cron.FileName, ec)) return;
    if (board_.IsRunning(cron.FileName)) return;
    if (!Claimed(cron, activation)) return;
    record.JobType = "FILE";
    record.JobName = cron.FileName;
    board_.Post(record, script::FileRunner{cron.FileName, cron.Params, record.JobID});
  } else if (cron.JobType == "SCRIPT" && !cron.ScriptID.empty()) {
    // Loaded at each activation, so a changed script takes effect without rescheduling the entry.
    auto script = store_.Load<ScriptObj>(cron.ScriptID);
    if (!script.ok()) return;
    if (board_.IsRunning(cron.ScriptID)) return;
    if (!Claimed(cron, activation)) return;
    record.JobType = "SCRIPT";
    record.JobName = cron.ScriptID;
    board_.Post(record, script::ScriptRunner{script->ID, script->ScriptCode, cron.Params, record.JobID});
  }
}

}  // namespace ombrix::service

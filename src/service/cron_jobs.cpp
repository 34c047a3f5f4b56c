#include "service/cron_jobs.h"

#include <filesystem>

#include "core/ids.h"

namespace ombrix::service {
namespace {

CronSchedulerOptions WithSkipIfStillRunning(CronSchedulerOptions options) {
  options.wrap = SkipIfStillRunning;
  return options;
}

}  // namespace

CronJobs::CronJobs(const RecordStore& store, JobBoard& board, CronSchedulerOptions options)
    : store_(store),
      board_(board),
      scheduler_(WithSkipIfStillRunning(std::move(options))) {}

bool CronJobs::StartCron() {
  auto files = store_.Files<CronJob>();
  // A fresh installation has no cron folder yet: that is an empty schedule, and the
  // scheduler must run so that jobs created later through the API fire.
  const bool no_folder_yet = !files.ok() && files.status().code() == StoreErrc::kNotFound;
  if (!files.ok() && !no_folder_yet) return false;
  for (const auto& file : no_folder_yet ? std::vector<std::filesystem::path>{} : files.value()) {
    auto job = store_.LoadUsingFilename<CronJob>(file);
    if (!job.ok()) continue;
    if (Add(job.value())) return false;
  }
  scheduler_.Start();
  return true;
}

std::optional<std::string> CronJobs::Add(const CronJob& job) {
  auto added = AddEntry(job);
  if (!added.ok()) return added.error();
  return std::nullopt;
}

CronResult<CronEntryId> CronJobs::AddEntry(const CronJob& job) {
  return scheduler_.Add(
      job.CronDef, [this, job] { Run(job); }, job.ID);
}

std::optional<std::string> CronJobs::CronDel(const std::string& id) {
  if (scheduler_.RemoveTagged(id)) return std::nullopt;
  return "job ID not found";
}

void CronJobs::Run(const CronJob& cron) {
  JobInfoObj record;
  record.JobID = ShortUID();
  record.RunBy = "cron";
  record.Params = cron.Params;
  if (cron.JobType == "FILE") {
    std::error_code ec;
    if (cron.FileName.empty() || !std::filesystem::is_regular_file(cron.FileName, ec)) return;
    if (board_.IsRunning(cron.FileName)) return;
    record.JobType = "FILE";
    record.JobName = cron.FileName;
    board_.Post(record, script::FileRunner{cron.FileName, cron.Params, record.JobID});
  } else if (cron.JobType == "SCRIPT" && !cron.ScriptID.empty()) {
    auto script = store_.Load<ScriptObj>(cron.ScriptID);
    if (!script.ok()) return;
    if (board_.IsRunning(cron.ScriptID)) return;
    record.JobType = "SCRIPT";
    record.JobName = cron.ScriptID;
    board_.Post(record, script::ScriptRunner{script->ID, script->ScriptCode, cron.Params, record.JobID});
  }
}

}  // namespace ombrix::service

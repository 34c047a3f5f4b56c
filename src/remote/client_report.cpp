/*
 * Turns the outcome of one operation into a record, a console line and a change to the job's
 * counters. Params, BytesUp and BytesDown chain on one ClientReport and fill in `op_` and the two
 * figures; Succeed or Fail then writes the record, so the setters must come first. Counter changes
 * go through UpdateJobRecord.
 */
#include "remote/client_report.h"

namespace ombrix::remote {

void UpdateJobRecord(script::JobContext& job, const std::string& job_id,
                     const std::function<void(JobInfoObj&)>& change) {
  job.Process().jobs.Update(job_id, change);
}

void AddJobBytes(script::JobContext& job, const std::string& job_id, std::int64_t up, std::int64_t down) {
  // Two zeros skip the registry update; up = 0 with down = 512 still goes through.
  if (up == 0 && down == 0) return;
  UpdateJobRecord(job, job_id, [&](JobInfoObj& record) {
    record.BytesUp += up;
    record.BytesDown += down;
  });
}

std::string InterruptReason(script::JobContext& job, const std::string& job_id) {
  // Shutdown is tested first, so its text wins when both signals are set.
  if (job.Process().shutdown.IsSet()) return "interrupted by shutdown signal";
  if (job.Process().halts.Load(job_id)) return "interrupted by job-halt signal";
  return {};
}

ClientReport::ClientReport(script::JobContext& job, const std::string& job_id, std::string method)
    : job_(job), job_id_(job_id), op_(job, std::move(method), script::Latency::AfterStatus, job_id) {}

ClientReport& ClientReport::Params(std::string params) {
  op_.With("params", std::move(params));
  return *this;
}

ClientReport& ClientReport::BytesUp(std::int64_t bytes) {
  up_ = bytes;
  op_.WithAfterStatus("bytes_up", bytes);
  return *this;
}

ClientReport& ClientReport::BytesDown(std::int64_t bytes) {
  down_ = bytes;
  op_.WithAfterStatus("bytes_down", bytes);
  return *this;
}

bool ClientReport::Succeed(const std::string& message, const std::string& line, bool count) const {
  op_.Record(200, message);
  // Fail has no such step: a failed operation's figures do not reach the job's totals.
  if (count) AddJobBytes(job_, job_id_, up_, down_);
  if (!line.empty()) op_.Console(line);
  return true;
}

bool ClientReport::Fail(int status, const std::string& error, std::optional<std::string> line,
                        bool set_last_error) const {
  if (set_last_error) job_.SetLastError(error);
  op_.Record(status, error);
  std::string shown = line ? *line : "!! ERROR: " + error;
  if (!shown.empty()) op_.Console(shown);
  return false;
}

}  // namespace ombrix::remote

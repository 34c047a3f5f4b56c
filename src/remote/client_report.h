// How a remote client reports one operation: the library's reporting helper plus the
// contract's record layout (jobID, method, params, status, bytes_up, bytes_down,
// latency, latency_human, message), the job counters and the order of events: request
// line, work, record, job counters, result line.
//
// Members use it for their own operations (Connect, Close, DelTree) so their records
// look like the shared ones.
//
// Thread-safety: use on the job's script thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/job_record.h"
#include "script/job_context.h"
#include "script/reporting.h"

namespace ombrix::remote {

// Applies `change` to the record of `job_id` through the registry's record update; a job
// that is not registered is left alone.
void UpdateJobRecord(script::JobContext& job, const std::string& job_id,
                     const std::function<void(JobInfoObj&)>& change);

// Adds traffic estimates to the job's BytesUp and BytesDown.
void AddJobBytes(script::JobContext& job, const std::string& job_id, std::int64_t up, std::int64_t down);

// Why the job must stop now ("interrupted by shutdown signal", "interrupted by job-halt
// signal"), or empty.
std::string InterruptReason(script::JobContext& job, const std::string& job_id);

class ClientReport {
 public:
  // Records carry `job_id`, the ID the client was bound to.
  ClientReport(script::JobContext& job, const std::string& job_id, std::string method);

  ClientReport& Params(std::string params);
  // The byte figures of the record (and of the job counters on success).
  ClientReport& BytesUp(std::int64_t bytes);
  ClientReport& BytesDown(std::int64_t bytes);

  void Console(const std::string& line) const { op_.Console(line); }
  void Record(int status, const std::string& message) const { op_.Record(status, message); }

  // The record (status 200), the byte figures added to the job unless `count` is false,
  // then `line` when it is not empty. Returns true.
  bool Succeed(const std::string& message, const std::string& line, bool count = true) const;

  // `LastError` = `error` (unless `set_last_error` is false), the record with `status`,
  // then `line` (by default "!! ERROR: <error>"; an empty line prints nothing). Returns false.
  bool Fail(int status, const std::string& error, std::optional<std::string> line = std::nullopt,
            bool set_last_error = true) const;

 private:
  script::JobContext& job_;
  std::string job_id_;
  script::Operation op_;
  std::int64_t up_ = 0;
  std::int64_t down_ = 0;
};

}  // namespace ombrix::remote

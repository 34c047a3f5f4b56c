// Where jobs are posted, looked up, listed and halted: the one view of jobs that the
// API handlers and cron use. A single node keeps them in its own registry and worker
// pool (LocalJobBoard); a cluster node keeps them in the shared database.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job_record.h"
#include "core/process_state.h"
#include "service/job_tasks.h"
#include "service/worker_pool.h"

namespace ombrix::service {

struct JobCounts {
  std::int64_t on_hold = 0;  // Queued or Starting
  std::int64_t running = 0;
  std::int64_t capacity = 0;  // jobs that can run at once: the runners of every node
};

class JobBoard {
 public:
  virtual ~JobBoard() = default;

  // Queues `record` (status Queued, queued now) with the runner that runs it. When the
  // job cannot be queued, the record is marked Failed with the reason in its log tail
  // and the reason is returned.
  virtual std::optional<std::string> Post(JobInfoObj record, JobTask::Runner runner) = 0;
  // The record of job `id`, its run time brought up to now while it has not ended.
  virtual std::optional<JobInfoObj> Get(const std::string& id) = 0;
  // The records whose status lies in [min_status, max_status], without their log tails,
  // newest start first, run times brought up to now.
  virtual std::vector<JobInfoObj> List(std::int64_t min_status, std::int64_t max_status) = 0;
  // Asks job `id` to halt; false when there is no such job.
  virtual bool Halt(const std::string& id) = 0;
  // Asks every job to halt; the IDs of the jobs asked.
  virtual std::vector<std::string> HaltAll() = 0;
  // Whether a job named `job_name` (a script file or a stored script's ID) is running.
  virtual bool IsRunning(const std::string& job_name) = 0;
  virtual JobCounts Counts() = 0;
};

// One node alone: the process's job registry and halt registry, and its worker pool.
class LocalJobBoard final : public JobBoard {
 public:
  // `pool`, `process` and `env` must outlive the board; `runners` is the pool's size.
  LocalJobBoard(WorkerPool& pool, ProcessState& process, std::shared_ptr<const script::JobEnvironment> env,
                std::int32_t runners)
      : pool_(pool), process_(process), env_(std::move(env)), runners_(runners) {}

  std::optional<std::string> Post(JobInfoObj record, JobTask::Runner runner) override;
  std::optional<JobInfoObj> Get(const std::string& id) override;
  std::vector<JobInfoObj> List(std::int64_t min_status, std::int64_t max_status) override;
  bool Halt(const std::string& id) override;
  std::vector<std::string> HaltAll() override;
  bool IsRunning(const std::string& job_name) override;
  JobCounts Counts() override;

 private:
  WorkerPool& pool_;
  ProcessState& process_;
  std::shared_ptr<const script::JobEnvironment> env_;
  std::int32_t runners_;
};

// The run time of a job that has not ended; zero while it has not started.
std::string RunTimeSoFar(const JobInfoObj& job, Clock::time_point now);
// Sorts records newest start first (never started: last).
void SortNewestFirst(std::vector<JobInfoObj>& jobs);

}  // namespace ombrix::service

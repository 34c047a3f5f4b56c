// Jobs as worker-pool tasks, and the one way entry points queue a job.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "script/job_runner.h"
#include "service/worker_pool.h"

namespace ombrix::service {

// Runs a FileRunner or ScriptRunner on a pool worker; the outcome is in the job record.
class JobTask final : public Runnable {
 public:
  using Runner = std::variant<script::FileRunner, script::ScriptRunner>;
  // `env` must outlive the task's run.
  JobTask(Runner runner, std::shared_ptr<const script::JobEnvironment> env)
      : runner_(std::move(runner)), env_(std::move(env)) {}

  std::string ID() const override;
  std::optional<std::string> Run(int worker) override;

 private:
  Runner runner_;
  std::shared_ptr<const script::JobEnvironment> env_;
};

// Stores `record` (status Queued, queued now) in the job registry and enqueues the task.
// When the pool refuses it, the record is marked Failed with the reason in its log
// tail instead of staying queued; the refusal text is returned.
std::optional<std::string> QueueJob(WorkerPool& pool, ProcessState& process, JobInfoObj record,
                                    std::shared_ptr<JobTask> task);

}  // namespace ombrix::service

/*
 * Adapts a script runner to the pool's task interface and queues it together with its registry
 * record.
 */
#include "service/job_tasks.h"

namespace ombrix::service {

std::string JobTask::ID() const {
  return std::visit([](const auto& r) { return r.JobID; }, runner_);
}

std::optional<std::string> JobTask::Run(int) {
  std::visit([this](const auto& r) { r.Run(*env_); }, runner_);
  // The pool therefore sees an error only when the runner throws.
  return std::nullopt;
}

std::optional<std::string> QueueJob(WorkerPool& pool, ProcessState& process, JobInfoObj record,
                                    std::shared_ptr<JobTask> task) {
  record.Queued = Clock::now();
  record.SetStatus(JobStatus::Queued);
  // The record must be stored before Enqueue, since a worker may take the task at once.
  process.jobs.Set(record);
  std::optional<std::string> refused = pool.Enqueue(std::move(task));
  if (refused) {
    process.jobs.Update(record.JobID, [&](JobInfoObj& job) {
      job.SetStatus(JobStatus::Failed);
      job.MarkStopped(Clock::now());
      job.AddToTail("Job could not be queued: " + *refused);
    });
  }
  return refused;
}

}  // namespace ombrix::service

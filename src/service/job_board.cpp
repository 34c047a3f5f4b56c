/*
 * Answers job queries and halt requests for one node from the process's registries, and passes new
 * jobs on to its worker pool. Run times of jobs that have not ended are worked out when a record
 * is read, from one clock reading per call. A halt is only a timestamp stored under the job's ID;
 * no method here touches the task itself.
 */
#include "service/job_board.h"

#include <algorithm>

namespace ombrix::service {

std::string RunTimeSoFar(const JobInfoObj& job, Clock::time_point now) {
  if (!job.Started) return FormatDuration(std::chrono::nanoseconds::zero());
  return FormatDuration(RoundToMillisecond(now - *job.Started));
}

void SortNewestFirst(std::vector<JobInfoObj>& jobs) {
  // A missing start counts as the earliest possible time, so with the descending comparison starts
  // of 10:00, none and 11:00 come out as 11:00, 10:00, none.
  auto started = [](const JobInfoObj& j) { return j.Started.value_or(Clock::time_point::min()); };
  std::sort(jobs.begin(), jobs.end(),
            [&](const JobInfoObj& a, const JobInfoObj& b) { return started(a) > started(b); });
}

std::optional<std::string> LocalJobBoard::Post(JobInfoObj record, JobTask::Runner runner) {
  auto task = std::make_shared<JobTask>(std::move(runner), env_);
  return QueueJob(pool_, process_, std::move(record), std::move(task));
}

std::optional<JobInfoObj> LocalJobBoard::Get(const std::string& id) {
  std::optional<JobInfoObj> job = process_.jobs.Get(id);
  if (!job || IsFinal(job->Status)) return job;
  Clock::time_point now = Clock::now();
  process_.jobs.Update(id, [&](JobInfoObj& stored) {
    // The job may have ended since the lookup above, so the status is tested again on the stored
    // record; a final run time is then left as it is.
    if (!IsFinal(stored.Status)) stored.TotRunTime = RunTimeSoFar(stored, now);
    job = stored;
  });
  return job;
}

std::vector<JobInfoObj> LocalJobBoard::List(std::int64_t min_status, std::int64_t max_status) {
  auto take = [&](const JobInfoObj& j) { return j.Status >= min_status && j.Status <= max_status; };
  // The live jobs are few among the ended ones kept for a day: they are indexed.
  std::vector<JobInfoObj> jobs = max_status <= static_cast<std::int64_t>(JobStatus::Running)
                                     ? process_.jobs.SelectNotEnded(take, /*with_log_tail=*/false)
                                     : process_.jobs.Select(take, /*with_log_tail=*/false);
  Clock::time_point now = Clock::now();
  for (JobInfoObj& job : jobs) {
    // Changes only the copies being returned; unlike Get, nothing is written back to the registry.
    if (!IsFinal(job.Status)) job.TotRunTime = RunTimeSoFar(job, now);
  }
  SortNewestFirst(jobs);
  return jobs;
}

bool LocalJobBoard::Halt(const std::string& id) {
  // Only presence is checked, not status: a job that has ended but is still registered also yields
  // true.
  if (!process_.jobs.Get(id)) return false;
  process_.halts.Store(id, Clock::now());
  return true;
}

std::vector<std::string> LocalJobBoard::HaltAll() {
  std::vector<std::string> ids;
  for (const JobInfoObj& job : process_.jobs.Select([](const JobInfoObj&) { return true; }, false)) {
    process_.halts.Store(job.JobID, Clock::now());
    ids.push_back(job.JobID);
  }
  return ids;
}

bool LocalJobBoard::IsRunning(const std::string& job_name) {
  return process_.jobs.Any([&](const JobInfoObj& job) {
    return job.JobName == job_name && job.Status == static_cast<int>(JobStatus::Running);
  });
}

JobCounts LocalJobBoard::Counts() {
  return {.on_hold = process_.jobs.OnHold(), .running = process_.jobs.Running(), .capacity = runners_};
}

}  // namespace ombrix::service

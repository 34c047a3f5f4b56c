#include "core/job_registry.h"

namespace ombrix {
namespace {

bool OnHoldStatus(int status) {
  return status == static_cast<int>(JobStatus::Queued) || status == static_cast<int>(JobStatus::Starting);
}

bool RunningStatus(int status) { return status == static_cast<int>(JobStatus::Running); }

}  // namespace

void JobRegistry::Count(std::optional<int> before, std::optional<int> after) {
  auto delta = [](std::optional<int> s, bool (*is)(int)) { return s && is(*s) ? 1 : 0; };
  int hold = delta(after, OnHoldStatus) - delta(before, OnHoldStatus);
  int run = delta(after, RunningStatus) - delta(before, RunningStatus);
  if (hold != 0) on_hold_.fetch_add(hold, std::memory_order_relaxed);
  if (run != 0) running_.fetch_add(run, std::memory_order_relaxed);
}

// The counts change under the record's shard lock, together with the record, so that
// two changes of one record can never apply their counts in the wrong order.
void JobRegistry::Set(const JobInfoObj& job) {
  jobs_.Set(job.JobID, job, [&](const JobInfoObj* old) {
    Count(old ? std::optional<int>(old->Status) : std::nullopt, job.Status);
  });
}

void JobRegistry::Remove(const std::string& id) {
  jobs_.Remove(id, [&](const JobInfoObj& job) { Count(job.Status, std::nullopt); });
}

bool JobRegistry::Update(const std::string& id, const std::function<void(JobInfoObj&)>& change) {
  return jobs_.Update(id, [&](JobInfoObj& job) {
    int before = job.Status;
    change(job);
    if (job.Status != before) Count(before, job.Status);
  });
}

std::vector<JobInfoObj> JobRegistry::Snapshot() const {
  std::vector<JobInfoObj> out;
  for (auto& [id, job] : jobs_.Snapshot()) out.push_back(std::move(job));
  return out;
}

template <class Walk>
std::vector<JobInfoObj> JobRegistry::Copy(Walk&& walk, const std::function<bool(const JobInfoObj&)>& take,
                                          bool with_log_tail) const {
  // Counted first: a list of thousands of records would otherwise be moved a dozen
  // times as the vector grows. The count is a hint; records may come and go meanwhile.
  std::size_t wanted = 0;
  walk([&](const JobInfoObj& job) { wanted += take(job) ? 1 : 0; });
  std::vector<JobInfoObj> out;
  out.reserve(wanted);
  walk([&](const JobInfoObj& job) {
    if (!take(job)) return;
    if (with_log_tail) {
      out.push_back(job);
      return;
    }
    // Copy everything but the tail, which can be the largest part of a record: the
    // stored record (not const itself; its shard is locked) lends its tail for the copy.
    auto& stored = const_cast<JobInfoObj&>(job);
    std::vector<std::string> tail;
    tail.swap(stored.LogTail);
    try {
      out.push_back(stored);
    } catch (...) {
      tail.swap(stored.LogTail);
      throw;
    }
    tail.swap(stored.LogTail);
  });
  return out;
}

std::vector<JobInfoObj> JobRegistry::Select(const std::function<bool(const JobInfoObj&)>& take,
                                            bool with_log_tail) const {
  return Copy([this](const auto& visit) { jobs_.ForEach(visit); }, take, with_log_tail);
}

std::vector<JobInfoObj> JobRegistry::SelectNotEnded(const std::function<bool(const JobInfoObj&)>& take,
                                                    bool with_log_tail) const {
  return Copy([this](const auto& visit) { jobs_.ForEachMarked(visit); }, take, with_log_tail);
}

bool JobRegistry::Any(const std::function<bool(const JobInfoObj&)>& test) const {
  bool found = false;
  jobs_.ForEach([&](const JobInfoObj& job) {
    if (!found && test(job)) found = true;
  });
  return found;
}

}  // namespace ombrix

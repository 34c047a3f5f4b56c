#include "core/job_registry.h"

namespace ombrix {

JobRegistry::Shard& JobRegistry::ShardOf(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

std::optional<JobInfoObj> JobRegistry::Get(const std::string& id) const {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mutex);
  auto it = s.jobs.find(id);
  if (it == s.jobs.end()) return std::nullopt;
  return it->second;
}

void JobRegistry::Set(const JobInfoObj& job) {
  Shard& s = ShardOf(job.JobID);
  std::lock_guard lock(s.mutex);
  s.jobs.insert_or_assign(job.JobID, job);
}

void JobRegistry::Remove(const std::string& id) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mutex);
  s.jobs.erase(id);
}

bool JobRegistry::Update(const std::string& id, const std::function<void(JobInfoObj&)>& change) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mutex);
  auto it = s.jobs.find(id);
  if (it == s.jobs.end()) return false;
  change(it->second);
  return true;
}

std::vector<JobInfoObj> JobRegistry::Snapshot() const {
  std::vector<JobInfoObj> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, job] : s.jobs) out.push_back(job);
  }
  return out;
}

std::size_t JobRegistry::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.jobs.size();
  }
  return n;
}

}  // namespace ombrix

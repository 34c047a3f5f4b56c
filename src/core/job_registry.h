// The process-wide job registry: job ID -> job record, held by value.
//
// Thread-safety: every method may be called from any thread. The map is split into
// 32 shards, each behind its own lock. Readers get copies; `Update` is the one way to
// change a stored record, as one step that no other update of the same ID interleaves.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/job_record.h"

namespace ombrix {

class JobRegistry {
 public:
  std::optional<JobInfoObj> Get(const std::string& id) const;
  void Set(const JobInfoObj& job);  // inserts or replaces under job.JobID
  void Remove(const std::string& id);
  // Applies `change` to the stored record; false (and no call) when there is none.
  // REQUIRES: `change` does not call back into the registry.
  bool Update(const std::string& id, const std::function<void(JobInfoObj&)>& change);
  // A copy of every record, in no fixed order.
  std::vector<JobInfoObj> Snapshot() const;
  std::size_t Size() const;

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, JobInfoObj> jobs;
  };
  static constexpr std::size_t kShards = 32;
  Shard& ShardOf(const std::string& id) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace ombrix

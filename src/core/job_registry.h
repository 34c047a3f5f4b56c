// The process-wide job registry: job ID -> job record, held by value.
//
// Thread-safety: every method may be called from any thread (a sharded map). Readers
// get copies; `Update` is the one way to change a stored record, as one step that no
// other update of the same ID interleaves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/job_record.h"
#include "core/sharded_map.h"

namespace ombrix {

class JobRegistry {
 public:
  std::optional<JobInfoObj> Get(const std::string& id) const { return jobs_.Get(id); }
  void Set(const JobInfoObj& job) { jobs_.Set(job.JobID, job); }  // inserts or replaces under job.JobID
  void Remove(const std::string& id) { jobs_.Remove(id); }
  // Applies `change` to the stored record; false (and no call) when there is none.
  // REQUIRES: `change` does not call back into the registry.
  bool Update(const std::string& id, const std::function<void(JobInfoObj&)>& change) {
    return jobs_.Update(id, change);
  }
  // A copy of every record, in no fixed order.
  std::vector<JobInfoObj> Snapshot() const;
  std::size_t Size() const { return jobs_.Size(); }

 private:
  ShardedMap<JobInfoObj> jobs_;
};

}  // namespace ombrix

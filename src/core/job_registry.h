// The process-wide job registry: job ID -> job record, held by value.
//
// Thread-safety: every method may be called from any thread (a sharded map). Readers
// get copies; `Update` is the one way to change a stored record, as one step that no
// other update of the same ID interleaves.
//
// Cost: the registry keeps running counts of the records on hold (Queued, Starting) and
// running, changed with every insert, update and removal, so the gauges never walk the
// records. `Select` copies only the records it returns; `SelectNotEnded` walks only the
// records not ended, which the registry keeps indexed.
#pragma once

#include <atomic>
#include <cstdint>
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
  void Set(const JobInfoObj& job);  // inserts or replaces under job.JobID
  void Remove(const std::string& id);
  // Applies `change` to the stored record; false (and no call) when there is none.
  // REQUIRES: `change` does not call back into the registry.
  bool Update(const std::string& id, const std::function<void(JobInfoObj&)>& change);
  // A copy of every record, in no fixed order.
  std::vector<JobInfoObj> Snapshot() const;
  // Copies of the records for which `take` holds, in no fixed order; `take` runs under
  // the registry's locks (twice per record: once to count), so it must be short, free of
  // side effects, and must not call back into the registry.
  // Without `with_log_tail` the copies leave LogTail empty (it is not copied at all).
  std::vector<JobInfoObj> Select(const std::function<bool(const JobInfoObj&)>& take,
                                 bool with_log_tail = true) const;
  // As Select, over the records not ended (status below Done) only: it walks those,
  // not the whole registry.
  std::vector<JobInfoObj> SelectNotEnded(const std::function<bool(const JobInfoObj&)>& take,
                                         bool with_log_tail = true) const;
  // True when `test` holds for at least one record (same rules as `Select`).
  bool Any(const std::function<bool(const JobInfoObj&)>& test) const;
  std::size_t Size() const { return jobs_.Size(); }

  // Records with status Queued or Starting.
  std::int64_t OnHold() const { return on_hold_.load(std::memory_order_relaxed); }
  // Records with status Running.
  std::int64_t Running() const { return running_.load(std::memory_order_relaxed); }
  // Records whose status is not final (below 3): OnHold() + Running().
  std::int64_t NotEnded() const { return OnHold() + Running(); }

 private:
  // Moves the counts from a record's old status (none: absent) to its new one (none: removed).
  void Count(std::optional<int> before, std::optional<int> after);

  template <class Walk>
  std::vector<JobInfoObj> Copy(Walk&& walk, const std::function<bool(const JobInfoObj&)>& take,
                               bool with_log_tail) const;

  ShardedMap<JobInfoObj> jobs_{[](const JobInfoObj& job) { return !IsFinal(job.Status); }};
  std::atomic<std::int64_t> on_hold_{0};
  std::atomic<std::int64_t> running_{0};
};

}  // namespace ombrix

// The statements on the cluster's job table, one function each. A row holds a job's
// status, the node that took it (none while it waits), its halt request, its sealed
// task and its record as the API shows it (jsonb). The row's status always equals the
// record's; a row is "waiting" while its status is Queued and no node has it.
//
// Rules that keep jobs from being lost or run twice:
//   - a node takes waiting rows with FOR UPDATE SKIP LOCKED, so each goes to one node;
//   - a node moves its job to Running in the table before the script starts, and only
//     while the row is still its own; a job found Running on a node that is gone is
//     marked Crashed, never run again; one still Queued or Starting there waits again;
//   - a node writes a job's record only while the row is its own and not ended, and
//     never moves a status backwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/pg.h"
#include "core/job_record.h"
#include "service/job_board.h"

namespace ombrix::cluster {

// Adds a job; `node` empty: it waits for any node. With `wake_channel`, notifies it
// in the same statement (so listeners hear of the job once it is visible).
void InsertJob(PgConnection& conn, const JobInfoObj& record, const std::string& sealed_task,
               const std::string& node, const std::string& wake_channel);

struct TakenJob {
  JobInfoObj record;  // with Node set to the taking node
  std::string sealed_task;
  bool halt = false;  // a halt was asked before the job was taken
};
// Takes up to `count` waiting jobs, oldest first, for `node`.
std::vector<TakenJob> TakeJobs(PgConnection& conn, const std::string& node, int count);

// Marks the job Running with `record` while the row is `node`'s and not yet running;
// false when it is not (the cluster gave it back to the queue or ended it).
bool MarkRunning(PgConnection& conn, const std::string& node, const JobInfoObj& record);
// Writes the records of `node`'s jobs (progress, or their end), leaving rows that are
// not `node`'s, already ended or further on than the record. The IDs written.
std::vector<std::string> WriteRecords(PgConnection& conn, const std::string& node,
                                      const std::vector<JobInfoObj>& records);

std::optional<JobInfoObj> ReadJob(PgConnection& conn, const std::string& id);
// Records with status in [min_status, max_status], without log tails.
std::vector<JobInfoObj> ReadJobs(PgConnection& conn, std::int64_t min_status, std::int64_t max_status);
service::JobCounts CountJobs(PgConnection& conn);
bool NameIsRunning(PgConnection& conn, const std::string& job_name);

// A halt request for one job.
enum class HaltOutcome { kNoSuchJob, kEnded, kHaltedWaiting, kSignalled };
// Records the request; a waiting job ends Halted at once, a job that a node holds is
// signalled on `halt_channel` with its ID as the payload.
HaltOutcome RequestHalt(PgConnection& conn, const std::string& id, const std::string& halt_channel);
// Every job: waiting ones end Halted, held ones are signalled ("*" on `halt_channel`).
// The IDs of all jobs in the table.
std::vector<std::string> RequestHaltAll(PgConnection& conn, const std::string& halt_channel);

// A job of a node that is gone, and what became of it.
struct ReapedJob {
  std::string id;
  std::string node;
  bool crashed = false;  // true: was running, now Crashed; false: waits again
};
// Drops nodes silent for longer than `silence`, then settles every unended job held by
// a node that is no longer in the node table.
std::vector<ReapedJob> ReapSilentNodes(PgConnection& conn, std::chrono::seconds silence);
// Deletes jobs ended longer ago than `retention`; how many.
std::int64_t PruneEndedJobs(PgConnection& conn, std::chrono::minutes retention);

// The log line of a job that was running on a node that went silent.
std::string CrashedNodeLine(const std::string& node);

}  // namespace ombrix::cluster

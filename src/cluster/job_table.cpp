/*
 * Runs the SQL that moves a job through its life: inserted, taken by a node, marked running,
 * updated, ended and pruned. The status column drives the conditions, with 0 for waiting, 2 for
 * running and 100 or more for ended, while the jsonb record carries the details. Each change of
 * status writes both, so they stay equal. Ownership and status are tested in the WHERE clause of
 * the update itself or under a row lock, so nodes working at the same time cannot act on a stale
 * reading. Steps that need several statements run in one transaction, and their notifications go
 * out only when it commits.
 */
#include "cluster/job_table.h"

#include "cluster/job_rows.h"

namespace ombrix::cluster {
namespace {

// Parsing runs with exceptions off: bad text gives a discarded value, which is not an object, so
// JobFromJson returns nothing and both kinds of failure end in the same PgError.
JobInfoObj ParseRecord(const std::string& text) {
  Json json = Json::parse(text, nullptr, false);
  std::optional<JobInfoObj> job = JobFromJson(json);
  if (!job) throw PgError("a job row holds no job record");
  return *job;
}

// Ends a waiting job as Halted, in the caller's transaction.
void HaltWaiting(PgConnection& conn, const std::string& id, const std::string& record_text) {
  JobInfoObj job = ParseRecord(record_text);
  job.SetStatus(JobStatus::Halted);
  job.MarkStopped(Clock::now());
  job.AddToTail(std::string(kHaltSignalText));
  // The column takes its status from the record just changed, which keeps the two equal. The
  // stopped time is the database's, the clock that PruneEndedJobs compares against.
  conn.Exec(
      "UPDATE ombrix_jobs SET status = $2, stopped = now(), halt = true, record = $3::jsonb WHERE id = $1",
      {id, job.Status, ToJsonText(job)});
}

}  // namespace

void InsertJob(PgConnection& conn, const JobInfoObj& record, const std::string& sealed_task,
               const std::string& node, const std::string& wake_channel) {
  // A job without an owner must be stored as NULL, not as an empty string, because TakeJobs looks
  // for node IS NULL.
  PgParam owner = node.empty() ? PgParam::Null() : PgParam(node);
  if (wake_channel.empty()) {
    conn.Exec(
        "INSERT INTO ombrix_jobs (id, status, node, name, task, record) VALUES ($1, $2, $3, $4, $5, "
        "$6::jsonb)",
        {record.JobID, record.Status, owner, record.JobName, PgParam::Bytes(sealed_task),
         ToJsonText(record)});
    return;
  }
  conn.Exec(
      "WITH added AS (INSERT INTO ombrix_jobs (id, status, node, name, task, record) "
      "VALUES ($1, $2, $3, $4, $5, $6::jsonb) RETURNING id) "
      "SELECT pg_notify($7, '') FROM added",
      {record.JobID, record.Status, owner, record.JobName, PgParam::Bytes(sealed_task), ToJsonText(record),
       wake_channel});
}

std::vector<TakenJob> TakeJobs(PgConnection& conn, const std::string& node, int count) {
  // The inner SELECT locks the oldest waiting rows and passes over those another node is locking,
  // so two nodes asking at once get different jobs without waiting for each other. With five
  // waiting and a count of 2, the first caller locks the two oldest and the second caller the next
  // two. The status stays 0 here; setting node is what takes the job, and the same statement puts
  // the node into the record.
  PgResult rows = conn.Exec(
      "UPDATE ombrix_jobs SET node = $1, record = jsonb_set(record, '{node}', to_jsonb($1::text)) "
      "WHERE id IN (SELECT id FROM ombrix_jobs WHERE status = 0 AND node IS NULL "
      "ORDER BY posted LIMIT $2 FOR UPDATE SKIP LOCKED) "
      "RETURNING task, record::text, halt",
      {node, count});
  std::vector<TakenJob> taken;
  taken.reserve(static_cast<std::size_t>(rows.Rows()));
  for (int i = 0; i < rows.Rows(); ++i) {
    taken.push_back({ParseRecord(rows.Text(i, 1)), rows.Bytes(i, 0), rows.Text(i, 2) == "t"});
  }
  return taken;
}

bool MarkRunning(PgConnection& conn, const std::string& node, const JobInfoObj& record) {
  // The row count is the answer. A job given back to the queue has a NULL node and matches
  // nothing, and a row already at the record's status fails status < $3, so a repeated call
  // returns false.
  return conn.Exec(
                 "UPDATE ombrix_jobs SET status = $3, record = $4::jsonb "
                 "WHERE id = $1 AND node = $2 AND status < $3",
                 {record.JobID, node, record.Status, ToJsonText(record)})
             .Affected() == 1;
}

std::vector<std::string> WriteRecords(PgConnection& conn, const std::string& node,
                                      const std::vector<JobInfoObj>& records) {
  // Saves a round trip when there is nothing to write.
  if (records.empty()) return {};
  Json batch = Json::array();
  for (const JobInfoObj& record : records) {
    batch.push_back(
        {{"id", record.JobID}, {"status", record.Status}, {"record", Json::parse(ToJsonText(record))}});
  }
  // One statement updates the whole batch by joining the table to the JSON array. A row at status
  // 2 accepts a record with 2 (progress) or 100 and above (the end), but not one with 1. The CASE
  // has no ELSE, so stopped stays NULL until the job ends. Rows that fail the conditions are
  // missing from RETURNING, which is how the caller learns what was not written.
  PgResult rows = conn.Exec(
      "UPDATE ombrix_jobs AS j SET status = (u->>'status')::int, record = u->'record', "
      "stopped = CASE WHEN (u->>'status')::int >= 100 THEN now() END "
      "FROM jsonb_array_elements($2::jsonb) AS u "
      "WHERE j.id = u->>'id' AND j.node = $1 AND j.status < 100 AND j.status <= (u->>'status')::int "
      "RETURNING j.id",
      {node, ToJsonText(batch)});
  std::vector<std::string> written;
  written.reserve(static_cast<std::size_t>(rows.Rows()));
  for (int i = 0; i < rows.Rows(); ++i) written.push_back(rows.Text(i, 0));
  return written;
}

std::optional<JobInfoObj> ReadJob(PgConnection& conn, const std::string& id) {
  PgResult rows = conn.Exec("SELECT record::text FROM ombrix_jobs WHERE id = $1", {id});
  if (rows.Rows() == 0) return std::nullopt;
  return ParseRecord(rows.Text(0, 0));
}

std::vector<JobInfoObj> ReadJobs(PgConnection& conn, std::int64_t min_status, std::int64_t max_status) {
  PgResult rows =
      conn.Exec("SELECT (record - 'logTail')::text FROM ombrix_jobs WHERE status BETWEEN $1 AND $2",
                {min_status, max_status});
  std::vector<JobInfoObj> jobs;
  jobs.reserve(static_cast<std::size_t>(rows.Rows()));
  for (int i = 0; i < rows.Rows(); ++i) jobs.push_back(ParseRecord(rows.Text(i, 0)));
  return jobs;
}

service::JobCounts CountJobs(PgConnection& conn) {
  // The runner total is a subquery of its own, so it counts nodes even when no job is unended.
  // Without coalesce, an empty node table would give NULL, which reads as empty text and makes Int
  // throw.
  PgResult rows = conn.Exec(
      "SELECT count(*) FILTER (WHERE status < 2), count(*) FILTER (WHERE status = 2), "
      "(SELECT coalesce(sum(runners), 0) FROM ombrix_nodes) FROM ombrix_jobs WHERE status < 100");
  return {.on_hold = rows.Int(0, 0), .running = rows.Int(0, 1), .capacity = rows.Int(0, 2)};
}

bool NameIsRunning(PgConnection& conn, const std::string& job_name) {
  return conn.Exec("SELECT 1 FROM ombrix_jobs WHERE name = $1 AND status = 2 LIMIT 1", {job_name}).Rows() > 0;
}

HaltOutcome RequestHalt(PgConnection& conn, const std::string& id, const std::string& halt_channel) {
  HaltOutcome outcome = HaltOutcome::kNoSuchJob;
  conn.Transaction([&] {
    // The row lock holds from this check to the commit, so no node can take the job between seeing
    // it as waiting and ending it; TakeJobs skips locked rows.
    PgResult rows = conn.Exec(
        "SELECT status, node IS NULL, record::text FROM ombrix_jobs WHERE id = $1 FOR UPDATE", {id});
    if (rows.Rows() == 0) return;
    if (IsFinal(static_cast<int>(rows.Int(0, 0)))) {
      outcome = HaltOutcome::kEnded;
      return;
    }
    if (rows.Text(0, 1) == "t") {
      HaltWaiting(conn, id, rows.Text(0, 2));
      outcome = HaltOutcome::kHaltedWaiting;
      return;
    }
    // The flag stays in the row whether or not a listener hears the notification, and both take
    // effect together at commit.
    conn.Exec("UPDATE ombrix_jobs SET halt = true WHERE id = $1", {id});
    conn.Exec("SELECT pg_notify($1, $2)", {halt_channel, id});
    outcome = HaltOutcome::kSignalled;
  });
  return outcome;
}

std::vector<std::string> RequestHaltAll(PgConnection& conn, const std::string& halt_channel) {
  std::vector<std::string> ids;
  conn.Transaction([&] {
    PgResult waiting = conn.Exec(
        "SELECT id, record::text FROM ombrix_jobs WHERE status = 0 AND node IS NULL FOR UPDATE SKIP LOCKED");
    for (int i = 0; i < waiting.Rows(); ++i) HaltWaiting(conn, waiting.Text(i, 0), waiting.Text(i, 1));
    // The rows halted just above have no node, so this marks only jobs that a node holds.
    conn.Exec("UPDATE ombrix_jobs SET halt = true WHERE status < 100 AND node IS NOT NULL");
    conn.Exec("SELECT pg_notify($1, '*')", {halt_channel});
    PgResult all = conn.Exec("SELECT id FROM ombrix_jobs");
    for (int i = 0; i < all.Rows(); ++i) ids.push_back(all.Text(i, 0));
  });
  return ids;
}

std::string CrashedNodeLine(const std::string& node) {
  return "Node " + node + " stopped answering while the job ran: marked Crashed, not run again";
}

std::vector<ReapedJob> ReapSilentNodes(PgConnection& conn, std::chrono::seconds silence) {
  std::vector<ReapedJob> reaped;
  conn.Transaction([&] {
    conn.Exec("DELETE FROM ombrix_nodes WHERE seen < now() - make_interval(secs => $1)",
              {static_cast<std::int64_t>(silence.count())});
    // Waiting jobs must be excluded explicitly: against an empty node table NOT IN is true even
    // for a NULL node. SKIP LOCKED leaves out rows that another node is settling at this moment.
    PgResult rows = conn.Exec(
        "SELECT id, node, status, record::text FROM ombrix_jobs "
        "WHERE status < 100 AND node IS NOT NULL AND node NOT IN (SELECT id FROM ombrix_nodes) "
        "FOR UPDATE SKIP LOCKED");
    for (int i = 0; i < rows.Rows(); ++i) {
      std::string id = rows.Text(i, 0);
      std::string node = rows.Text(i, 1);
      JobInfoObj job = ParseRecord(rows.Text(i, 3));
      // The record must not name the lost node if the job goes back to the queue; the crashed
      // branch sets the name again.
      job.Node.clear();
      if (rows.Int(i, 2) == static_cast<int>(JobStatus::Running)) {
        job.Node = node;
        job.SetStatus(JobStatus::Crashed);
        job.MarkStopped(Clock::now());
        job.AddToTail(CrashedNodeLine(node));
        conn.Exec("UPDATE ombrix_jobs SET status = $2, stopped = now(), record = $3::jsonb WHERE id = $1",
                  {id, job.Status, ToJsonText(job)});
        reaped.push_back({id, node, true});
      } else {
        // Not started yet: back to the queue for any node, as if never taken.
        job.SetStatus(JobStatus::Queued);
        // A job in Starting may already carry a start time and run time, which would be wrong for
        // a job that waits again.
        job.Started.reset();
        job.TotRunTime.clear();
        conn.Exec("UPDATE ombrix_jobs SET status = 0, node = NULL, record = $2::jsonb WHERE id = $1",
                  {id, ToJsonText(job)});
        reaped.push_back({id, node, false});
      }
    }
  });
  return reaped;
}

std::int64_t PruneEndedJobs(PgConnection& conn, std::chrono::minutes retention) {
  // Rows that have not ended have a status below 100 and are kept whatever their age. The age is
  // measured by the database clock.
  return conn
      .Exec("DELETE FROM ombrix_jobs WHERE status >= 100 AND stopped < now() - make_interval(mins => $1)",
            {static_cast<std::int64_t>(retention.count())})
      .Affected();
}

}  // namespace ombrix::cluster

/*
 * Keeps this node's row fresh and cleans up after nodes whose rows went stale. Start inserts the
 * row and launches a thread that calls Beat once per period. Beat refreshes the row, settles the
 * jobs of silent nodes, wakes the takers if any job was requeued, and prunes ended jobs from time
 * to time. Stop ends the thread first and then removes the row, while the destructor only joins
 * the thread.
 */
#include "cluster/node_liveness.h"

#include <unistd.h>

#include "cluster/job_table.h"
#include "core/housekeeping.h"
#include "core/ids.h"

namespace ombrix::cluster {

std::string NewNodeId(int port) {
  char host[256] = {};
  // A truncated host name may come without a terminator; the byte held back stays zero and ends
  // the string.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(*host ? host : "node") + ":" + std::to_string(port) + "/" + ShortUID();
}

NodeLiveness::NodeLiveness(Database& db, NodeIdentity node, std::chrono::seconds silence, ProgramLog& log,
                           std::function<void()> on_dropped)
    : db_(db), node_(std::move(node)), silence_(silence), log_(log), on_dropped_(std::move(on_dropped)) {}

NodeLiveness::~NodeLiveness() { Join(); }

void NodeLiveness::Start() {
  db_.pool().With([&](PgConnection& conn) {
    conn.Exec("INSERT INTO ombrix_nodes (id, address, runners) VALUES ($1, $2, $3)",
              {node_.id, node_.address, node_.runners});
  });
  log_.Info(OrderedJson{{"cluster", "node joined"}, {"node", node_.id}, {"runners", node_.runners}});
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stop_cv_.wait_for(lock, kHeartbeatPeriod, [this] { return stopping_; })) {
      // Beat talks to the database, so it runs unlocked; otherwise Join would have to wait for it
      // just to set stopping_.
      lock.unlock();
      Beat();
      lock.lock();
    }
  });
}

void NodeLiveness::Beat() {
  try {
    bool dropped = db_.pool().With([&](PgConnection& conn) {
      // No row updated means that another node deleted it for silence. The node then joins again
      // under the same ID, and true reports the gap.
      if (conn.Exec("UPDATE ombrix_nodes SET seen = now() WHERE id = $1", {node_.id}).Affected() == 1)
        return false;
      conn.Exec("INSERT INTO ombrix_nodes (id, address, runners) VALUES ($1, $2, $3)",
                {node_.id, node_.address, node_.runners});
      return true;
    });
    if (dropped) {
      log_.Write(LogLevel::Error, OrderedJson{{"cluster",
                                               "this node was silent too long and was dropped: its jobs "
                                               "were settled by the cluster and are halted here"},
                                              {"node", node_.id}});
      if (on_dropped_) on_dropped_();
    }
    // This runs after the node's own heartbeat, so its row is fresh and it does not reap itself.
    std::vector<ReapedJob> reaped =
        db_.pool().With([&](PgConnection& conn) { return ReapSilentNodes(conn, silence_); });
    bool requeued = false;
    for (const ReapedJob& job : reaped) {
      requeued = requeued || !job.crashed;
      log_.Write(job.crashed ? LogLevel::Error : LogLevel::Warn,
                 OrderedJson{{"cluster", job.crashed ? CrashedNodeLine(job.node)
                                                     : "node " + job.node +
                                                           " went silent before the job started: "
                                                           "queued again"},
                             {"jobID", job.id},
                             {"node", job.node}});
    }
    // Crashed jobs are not run again, so only a requeued job gives the takers something to do.
    if (requeued) {
      db_.pool().With(
          [&](PgConnection& conn) { conn.Exec("SELECT pg_notify($1, '')", {db_.Channel("jobs")}); });
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_prune_ >= std::chrono::minutes(1)) {
      // Set before the delete, so a prune that fails also waits a minute before the next try.
      last_prune_ = now;
      db_.pool().With([&](PgConnection& conn) { PruneEndedJobs(conn, kEndedJobRetention); });
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread would end the process; caught here, it costs one beat and
    // the next one tries again.
    log_.Write(LogLevel::Error, OrderedJson{{"cluster", "heartbeat failed"}, {"error", e.what()}});
  }
}

void NodeLiveness::Join() {
  {
    // Setting the flag under the mutex prevents a lost wake-up between the thread's check of
    // stopping_ and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NodeLiveness::Stop() {
  // The heartbeat must be over before the row is deleted, or a late Beat would find it missing and
  // insert it again.
  Join();
  try {
    db_.pool().With([&](PgConnection& conn) {
      // With the row gone, this node's unended jobs count as held by a missing node, so the
      // reaping below settles them at once, without waiting for the silence to pass.
      conn.Exec("DELETE FROM ombrix_nodes WHERE id = $1", {node_.id});
      // Jobs taken but not started go back to the queue; a job still running after the
      // pool's time limit ends with the process and is marked Crashed.
      std::vector<ReapedJob> left = ReapSilentNodes(conn, silence_);
      if (!left.empty()) conn.Exec("SELECT pg_notify($1, '')", {db_.Channel("jobs")});
    });
  } catch (const std::exception& e) {
    log_.Write(LogLevel::Error,
               OrderedJson{{"cluster", "could not leave the cluster cleanly"}, {"error", e.what()}});
  }
  log_.Info(OrderedJson{{"cluster", "node left"}, {"node", node_.id}});
}

}  // namespace ombrix::cluster

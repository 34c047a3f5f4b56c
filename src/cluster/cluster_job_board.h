// The job board of a cluster node: every job lives in the shared job table, so any
// node lists, shows and halts every job; this node runs at most `runners` of them on
// its own worker pool.
//
// A job posted here runs here when a worker is free, and otherwise waits in the table
// for the first node with a free worker. A dispatcher thread takes waiting jobs
// whenever a worker frees up, another node posts a job, or a second passes. The records
// of the jobs running here are written to the table when they start (before their
// script runs), twice a second while they run, and when they end; views read the table.
// Halts reach the node that runs a job through a notification.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/database.h"
#include "cluster/listener.h"
#include "core/program_log.h"
#include "service/job_board.h"

namespace ombrix::cluster {

struct ClusterBoardSettings {
  Database& db;
  service::WorkerPool& pool;  // `runners` workers
  ProcessState& process;      // its registry holds this node's jobs only
  std::shared_ptr<const script::JobEnvironment> env;
  std::string node;
  int runners = 0;
  Sha256Digest config_key{};  // seals the tasks in the table
  ProgramLog& log;
};

class ClusterJobBoard final : public service::JobBoard {
 public:
  // Registers its channels with `listener` (before the listener starts).
  ClusterJobBoard(ClusterBoardSettings settings, Listener& listener);
  ~ClusterJobBoard() override;

  // Starts the dispatcher and the record writer.
  void Start();
  // Takes no more jobs; the running ones go on.
  void StopTaking();
  // Writes what is left and stops the threads; call after the pool has shut down.
  void Stop();

  // Called on a worker just before a job's script runs: moves the job to Running in
  // the table; false when the table no longer gives the job to this node.
  bool ConfirmStart(const std::string& id);
  // Asks every job of this node to halt (this node was dropped by the cluster).
  void HaltLocalJobs();

  std::optional<std::string> Post(JobInfoObj record, service::JobTask::Runner runner) override;
  std::optional<JobInfoObj> Get(const std::string& id) override;
  std::vector<JobInfoObj> List(std::int64_t min_status, std::int64_t max_status) override;
  bool Halt(const std::string& id) override;
  std::vector<std::string> HaltAll() override;
  bool IsRunning(const std::string& job_name) override;
  service::JobCounts Counts() override;

 private:
  class Task;

  // Reserves up to `wanted` workers; how many it got.
  int Reserve(int wanted);
  void Release(int count);
  void Wake();
  void Dispatch();
  void TakeWaiting();
  void Launch(const JobInfoObj& record, service::JobTask::Runner runner, bool halt);
  void Finished(const std::string& id);
  void WriteLoop();
  // Writes the changed records of this node's jobs; ended ones, once written, leave the
  // registry.
  void WriteChanged();

  ClusterBoardSettings s_;
  std::string halt_channel_;
  std::string jobs_channel_;
  std::atomic<int> held_{0};  // jobs this node has taken and not finished
  std::atomic<bool> taking_{true};

  std::mutex mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  bool stopping_ = false;
  std::thread dispatcher_;
  std::thread writer_;

  std::mutex sent_mutex_;
  std::map<std::string, std::string> sent_;  // job ID -> record text last written
};

}  // namespace ombrix::cluster

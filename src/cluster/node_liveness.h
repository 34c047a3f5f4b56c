// A node's membership of the cluster: its row in the node table, refreshed by a
// heartbeat every second, and the watch on the other nodes. Every node settles the
// jobs of nodes that stopped heartbeating (see ReapSilentNodes), so the cluster needs
// no leader; the table's row locks keep two nodes from settling one job twice. Ended
// jobs are pruned after the retention of ended jobs.
//
// Thread-safety: Start and Stop from one thread; the callbacks run on the heartbeat thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/database.h"
#include "core/program_log.h"

namespace ombrix::cluster {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};

struct NodeIdentity {
  std::string id;       // unique per process start: "<host>:<port>/<random>"
  std::string address;  // where the node serves, for operators
  int runners = 0;
};

// A node ID for this process: the host name, the service port and a random suffix.
std::string NewNodeId(int port);

class NodeLiveness {
 public:
  // `silence`: how long a node may miss heartbeats before its jobs are settled.
  // `on_dropped` runs when this node finds that the others dropped it (it was silent too
  // long): its jobs were settled without it, so it must stop them.
  NodeLiveness(Database& db, NodeIdentity node, std::chrono::seconds silence, ProgramLog& log,
               std::function<void()> on_dropped);
  ~NodeLiveness();
  NodeLiveness(const NodeLiveness&) = delete;
  NodeLiveness& operator=(const NodeLiveness&) = delete;

  // Adds the node's row (throws PgError) and starts the heartbeat.
  void Start();
  // Stops the heartbeat, removes the node's row and settles what it left.
  void Stop();

 private:
  void Beat();
  void Join();

  Database& db_;
  NodeIdentity node_;
  std::chrono::seconds silence_;
  ProgramLog& log_;
  std::function<void()> on_dropped_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
  std::chrono::steady_clock::time_point last_prune_{};
};

}  // namespace ombrix::cluster

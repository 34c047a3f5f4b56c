// `ombrix serve`: the long-running HTTPS service. Starts logs, housekeeping, the
// router with its layers and routes, the worker pool, TLS and the listener and the
// cron scheduler; then waits for SIGINT or SIGTERM and shuts down in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config_dir.h"
#include "core/crypto.h"
#include "script/interpreter.h"

namespace ombrix::script {
class Binder;
}

namespace ombrix::api {

struct ServeSettings {
  std::string version;  // the program's version and build stamp, for the start-up entry
  std::string build_stamp;
  std::string bindto = "127.0.0.1";
  int port = 44399;
  std::string cert;
  std::string key;
  std::int64_t jwtlife = 60;  // minutes
  std::string bodylimit = "32M";
  std::vector<std::string> metricswl = {"127.0.0.1", "::1"};
  int runners = 32;
  bool proxed = false;
  int ratelim = 1000;
  double ratelimcp = 3;
  std::string version_url;  // latest-release record; empty: no version check
  Sha256Digest export_key{};
  Sha256Digest config_key{};
  std::size_t job_heap_bytes = script::kDefaultJobHeapBytes;  // memory limit of each job
  std::function<void(script::Binder&)> install_library;
  std::vector<std::string> filejobfolders;  // folders FILE jobs may name; empty: any
  std::string cluster;                      // PostgreSQL connection string; empty: single node
  std::int64_t cluster_timeout = 10;        // seconds of silence before a node's jobs are settled
};

// Runs the service until a termination signal; returns the process exit status.
// REQUIRES: called on the main thread after the script engine was initialised.
int Serve(const ServeSettings& settings, const ConfigDir& config);

}  // namespace ombrix::api

// The node's one listening connection to the cluster database: LISTEN on a few
// channels, and each notification handed to the handler of its channel on the
// listener's thread. A lost connection is reopened (every second until it works); as
// notifications sent meanwhile are lost, the reconnect handlers run after every
// (re)connection so that their owners can catch up.
//
// Thread-safety: configure with On/OnConnect before Start; handlers run on the
// listener's thread, one at a time, and must be short.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/program_log.h"
#include "core/unique_fd.h"

namespace ombrix::cluster {

class Listener {
 public:
  using Handler = std::function<void(const std::string& payload)>;

  Listener(std::string conninfo, ProgramLog& log);
  ~Listener();  // stops and joins the thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void On(const std::string& channel, Handler handler) { handlers_[channel] = std::move(handler); }
  void OnConnect(std::function<void()> handler) { on_connect_.push_back(std::move(handler)); }
  // Runs `handler` on the listener's thread every `period` while connected, for owners
  // that check their state against the database now and then whatever they heard.
  void Every(std::chrono::seconds period, std::function<void()> handler) {
    periodic_.push_back({period, std::move(handler)});
  }
  // Starts listening; returns once the first connection listens on every channel (or
  // failed to, in which case the thread goes on trying).
  void Start();
  void Stop();

 private:
  // Waits up to `ms` for the stop signal; true when stopping.
  bool StopRequested(int ms);

  std::string conninfo_;
  ProgramLog& log_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::function<void()>> on_connect_;
  struct Periodic {
    std::chrono::seconds period;
    std::function<void()> handler;
  };
  std::vector<Periodic> periodic_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

}  // namespace ombrix::cluster

// Telling the service manager (systemd, through libsystemd's sd_notify) how the service
// is doing: READY=1 once it listens, STOPPING=1 when it begins to shut down, and
// WATCHDOG=1 keep-alive pings while the watchdog is enabled for it.
//
// Outside systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
// The watchdog pings at half of WATCHDOG_USEC from a thread of its own, and only after
// `alive` answered true within a quarter of that period: a service whose serving loop
// is stuck stops pinging, and the manager restarts it.
//
// Thread-safety: the members are called from the thread that owns the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ombrix::api {

class SystemdNotifier {
 public:
  SystemdNotifier() = default;
  ~SystemdNotifier();  // stops the watchdog thread
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void Ready(const std::string& status);
  void Stopping();

  // Starts the watchdog pings when the manager enabled the watchdog for this process.
  // `alive` is asked before each ping whether the service still serves; it is given
  // the time it may take and must answer within about that time.
  void StartWatchdog(std::function<bool(std::chrono::milliseconds limit)> alive);
  // The period between pings; zero when the watchdog is off.
  std::chrono::microseconds watchdog_interval() const { return interval_; }

 private:
  void StopWatchdog();

  std::chrono::microseconds interval_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mu_
  std::thread pinger_;
};

}  // namespace ombrix::api

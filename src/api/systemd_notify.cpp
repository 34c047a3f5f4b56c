/*
 * Sends state lines to systemd and keeps one ping thread, which StopWatchdog ends by setting stop_
 * under mu_, waking the thread and joining it.
 */
#include "api/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace ombrix::api {

SystemdNotifier::~SystemdNotifier() { StopWatchdog(); }

void SystemdNotifier::Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void SystemdNotifier::Stopping() {
  // Joining the pinger first means no ping can follow the STOPPING message.
  StopWatchdog();
  sd_notify(0, "STOPPING=1\nSTATUS=Shutting down");
}

void SystemdNotifier::StartWatchdog(std::function<bool(std::chrono::milliseconds limit)> alive) {
  std::uint64_t usec = 0;
  if (pinger_.joinable() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // A watchdog period of 30000000 µs gives an interval_ of 15 s and a limit of 7500 ms.
  interval_ = std::chrono::microseconds(usec / 2);
  auto limit = std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(interval_ / 2));
  pinger_ = std::thread([this, alive = std::move(alive), limit] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
      // The check runs unlocked, so StopWatchdog can set stop_ meanwhile; the pinger sees it
      // before sending another ping.
      lock.unlock();
      bool serving = alive(limit);
      lock.lock();
      if (stop_) return;
      if (serving) sd_notify(0, "WATCHDOG=1");
      // One ping per half period; the check delays it by at most a quarter, so every
      // ping still arrives within the manager's limit.
      next += interval_;
      if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    }
  });
}

void SystemdNotifier::StopWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

}  // namespace ombrix::api

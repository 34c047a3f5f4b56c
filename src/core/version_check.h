// The periodic check for a newer release: fetches the latest-release record
// {"semVer": ..., "relNotes": ...} and keeps the last one that arrived.
//
// Thread-safety: Latest may be read from any thread while the loop writes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace ombrix {

struct RemoteVer {
  std::string SemVer;
  std::string RelNotes;
};

class VersionCheck {
 public:
  // `url` of the latest-release record; an empty URL disables the check. `ca_file`,
  // when set, holds the only authorities trusted for it.
  explicit VersionCheck(std::string url, std::string ca_file = {})
      : url_(std::move(url)), ca_file_(std::move(ca_file)) {}

  // One fetch with a 30-second limit; any failure leaves the record as it was.
  bool FetchOnce();
  RemoteVer Latest() const;

  // Fetches, then sleeps six to twelve hours (random), until `stop` is requested.
  // `sleep` returns false when it was interrupted by the stop request.
  using Sleeper = std::function<bool(std::chrono::seconds, const std::stop_token&)>;
  void Loop(const std::stop_token& stop, const Sleeper& sleep);

 private:
  std::string url_;
  std::string ca_file_;
  mutable std::mutex mutex_;
  RemoteVer latest_;
};

// Sleeps until the time passed or `stop` was requested; false when stopped.
bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace ombrix

/*
 * Downloads a release record over HTTP, parses it and keeps it under a mutex, so that a reader
 * gets a whole copy while the loop replaces it.
 */
#include "core/version_check.h"

#include <condition_variable>
#include <random>

#include "core/http_client.h"
#include "core/json.h"

namespace ombrix {

bool VersionCheck::FetchOnce() {
  if (url_.empty()) return false;
  try {
    HttpResponse response = Perform({.url = url_, .timeout = std::chrono::seconds(30), .ca_file = ca_file_});
    if (response.status != 200) return false;
    Json doc = Json::parse(response.body);
    RemoteVer record{doc.value("semVer", std::string()), doc.value("relNotes", std::string())};
    // The lock is taken only once the record is complete, so no reader waits for the network.
    std::lock_guard lock(mutex_);
    latest_ = std::move(record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

RemoteVer VersionCheck::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void VersionCheck::Loop(const std::stop_token& stop, const Sleeper& sleep) {
  if (url_.empty()) return;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<int> extra(0, 21600);
  do {
    FetchOnce();
  } while (sleep(std::chrono::seconds(21600 + extra(random)), stop));
}

bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wakeup goes on waiting; only the timeout or the
  // stop request ends it.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace ombrix

// Halt requests: the halt-signal registry, the shutdown flag and the halt query that
// every part of a job asks.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/listeners.h"
#include "core/time_text.h"

namespace ombrix {

// Job ID -> when its halt was requested.
class HaltRegistry {
 public:
  // Records a halt request and wakes the job's listeners at once.
  void Store(const std::string& id, Clock::time_point when = Clock::now());
  std::optional<Clock::time_point> Load(const std::string& id) const;
  std::optional<Clock::time_point> LoadAndDelete(const std::string& id);
  void Remove(const std::string& id);
  std::vector<std::pair<std::string, Clock::time_point>> Snapshot() const;
  // `wake` runs on the storing thread each time a halt for `id` is stored, until the
  // handle is destroyed. It must be short (for example: request an interrupt).
  [[nodiscard]] Listeners::Handle Listen(const std::string& id, std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> requests_;
  Listeners listeners_;
};

// Set once when the service begins its shutdown; never cleared.
class ShutdownFlag {
 public:
  void Set();
  bool IsSet() const { return set_.load(); }
  [[nodiscard]] Listeners::Handle Listen(std::function<void()> wake);

 private:
  std::atomic<bool> set_{false};
  Listeners listeners_;
};

}  // namespace ombrix

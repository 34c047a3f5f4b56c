/*
 * Keeps halt times in a map guarded by one mutex and tells listeners about each stored request.
 * State is written before listeners are notified, here and in ShutdownFlag, so a woken party can
 * see the change.
 */
#include "core/halt_signals.h"

namespace ombrix {

void HaltRegistry::Store(const std::string& id, Clock::time_point when) {
  {
    std::lock_guard lock(mutex_);
    requests_.insert_or_assign(id, when);
  }
  // Runs after the lock is released, so a wake function may call Load or Remove without
  // deadlocking on mutex_.
  listeners_.Notify(id);
}

std::optional<Clock::time_point> HaltRegistry::Load(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

std::optional<Clock::time_point> HaltRegistry::LoadAndDelete(const std::string& id) {
  // Lookup and erase share one lock, so of two concurrent callers just one receives the time.
  std::lock_guard lock(mutex_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  auto when = it->second;
  requests_.erase(it);
  return when;
}

void HaltRegistry::Remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  requests_.erase(id);
}

std::vector<std::pair<std::string, Clock::time_point>> HaltRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

Listeners::Handle HaltRegistry::Listen(const std::string& id, std::function<void()> wake) {
  return listeners_.Add(id, std::move(wake));
}

void ShutdownFlag::Set() {
  set_.store(true);
  listeners_.Notify("");
}

Listeners::Handle ShutdownFlag::Listen(std::function<void()> wake) {
  return listeners_.Add("*", std::move(wake));
}

}  // namespace ombrix

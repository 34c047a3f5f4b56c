/*
 * Add files a callback under a key with a fresh number and returns a handle that shares the state;
 * Notify looks callbacks up by key, while the handle removes its own by number.
 */
#include "core/listeners.h"

namespace ombrix {

void Listeners::Handle::Reset() {
  // A default-made, moved-from or already reset handle has no state and nothing to remove.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->byKey.begin(); it != state_->byKey.end(); ++it) {
    // Several callbacks may share a key, so only the number identifies the right one.
    if (it->second.first == id_) {
      state_->byKey.erase(it);
      break;
    }
  }
  state_.reset();
}

Listeners::Handle Listeners::Add(const std::string& key, std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = ++state_->next;
  state_->byKey.emplace(key, std::pair{id, std::move(wake)});
  return Handle(state_, id);
}

void Listeners::Notify(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  if (key.empty()) {
    for (auto& [k, entry] : state_->byKey) entry.second();
    return;
  }
  // A key without listeners gives an empty range.
  auto [first, last] = state_->byKey.equal_range(key);
  for (auto it = first; it != last; ++it) it->second.second();
}

}  // namespace ombrix

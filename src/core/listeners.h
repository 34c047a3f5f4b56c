// A set of wake-up callbacks that a signal source calls when it fires.
//
// Thread-safety: Add, removal and Notify may run on any thread. Callbacks run on the
// notifying thread while the set is locked: they must be short and must not add or
// remove listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix {

class Listeners {
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::multimap<std::string, std::pair<std::uint64_t, std::function<void()>>> byKey;
  };

 public:
  // Removes its callback when destroyed.
  class Handle {
   public:
    Handle() = default;
    Handle(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&& other) noexcept {
      Reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    ~Handle() { Reset(); }
    void Reset();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Handle Add(const std::string& key, std::function<void()> wake);
  // Calls the callbacks added under `key`; an empty key calls all of them.
  void Notify(const std::string& key) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrix

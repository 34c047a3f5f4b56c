// Periodic callbacks run on one thread shared by all their users.
//
// Every job wants a few periodic checks (its heap measured, a halt looked for). Jobs
// start by the hundred per second, and a thread each would cost a clone, a stack and
// wake-ups per job; one ticker thread serves them all.
//
// Thread-safety: Every and Handle::Reset may run on any thread. Callbacks run on the
// ticker thread, one at a time, and must be short: they may not add or cancel ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ombrix {

class Ticker {
  struct State;

 public:
  // Called when due; returns the wait until its next call, or nothing to stop.
  using Tick = std::function<std::optional<std::chrono::milliseconds>()>;

  // Cancels its tick when destroyed or reset: after Reset returns the tick is not
  // running and never runs again.
  class Handle {
   public:
    Handle() = default;
    Handle(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Handle(Handle&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Handle& operator=(Handle&& other) noexcept {
      Reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Reset(); }
    void Reset();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Ticker();
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Runs `tick` after `first`, then after each wait it returns.
  [[nodiscard]] Handle Every(std::chrono::milliseconds first, Tick tick);

  // The process's ticker; its thread starts on first use and is never stopped.
  static Ticker& Shared();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrix

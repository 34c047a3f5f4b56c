#include "core/ticker.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace ombrix {

using SteadyClock = std::chrono::steady_clock;

struct Ticker::State {
  std::mutex mutex;
  std::condition_variable wake;     // a tick was added, or the ticker stops
  std::condition_variable settled;  // the running tick returned
  std::uint64_t next_id = 0;
  struct Entry {
    Tick tick;
    std::optional<SteadyClock::time_point> due;  // none while it runs
  };
  std::map<std::uint64_t, Entry> ticks;
  std::set<std::pair<SteadyClock::time_point, std::uint64_t>> due;  // when, which
  std::uint64_t running = 0;                                        // the tick being called, 0 for none
  std::thread::id thread_id;
  bool stopping = false;

  void Remove(std::uint64_t id) {
    auto it = ticks.find(id);
    if (it == ticks.end()) return;
    if (it->second.due) due.erase({*it->second.due, id});
    ticks.erase(it);
  }

  void Schedule(std::uint64_t id, Entry& entry, SteadyClock::time_point when) {
    entry.due = when;
    due.emplace(when, id);
  }

  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (due.empty()) {
        wake.wait(lock);
        continue;
      }
      auto [when, id] = *due.begin();
      if (SteadyClock::now() < when) {
        wake.wait_until(lock, when);
        continue;
      }
      due.erase(due.begin());
      Entry& entry = ticks[id];
      entry.due.reset();
      Tick tick = std::move(entry.tick);
      running = id;
      lock.unlock();
      std::optional<std::chrono::milliseconds> again = tick();
      lock.lock();
      running = 0;
      settled.notify_all();
      // Cancelled while it ran: the entry is gone and stays gone.
      if (auto it = ticks.find(id); it != ticks.end()) {
        if (again) {
          it->second.tick = std::move(tick);
          Schedule(id, it->second, SteadyClock::now() + *again);
        } else {
          ticks.erase(it);
        }
      }
    }
  }
};

Ticker::Ticker() : state_(std::make_shared<State>()) {
  std::thread thread([state = state_] { state->Run(); });
  state_->thread_id = thread.get_id();
  thread.detach();
}

Ticker::~Ticker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

Ticker::Handle Ticker::Every(std::chrono::milliseconds first, Tick tick) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = ++state_->next_id;
    State::Entry& entry = state_->ticks[id];
    entry.tick = std::move(tick);
    state_->Schedule(id, entry, SteadyClock::now() + first);
  }
  state_->wake.notify_all();
  return Handle(state_, id);
}

void Ticker::Handle::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->Remove(id_);
  // The tick may be running now; a cancel from within a tick cannot wait for itself.
  if (std::this_thread::get_id() != state_->thread_id) {
    state_->settled.wait(lock, [&] { return state_->running != id_; });
  }
  lock.unlock();
  state_.reset();
}

Ticker& Ticker::Shared() {
  static auto* ticker = new Ticker();  // never destroyed: ticks may be cancelled at exit
  return *ticker;
}

}  // namespace ombrix

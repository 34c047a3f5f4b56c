// See cron_scheduler.h.
#include "service/cron_scheduler.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace ombrix::service {
namespace {

// Runs actions at the times their cron schedules give. One thread loops under mutex_: it starts
// whatever is due, then sleeps on wake_ until the earliest next activation. Adding, removing and
// stopping change the shared entries or the run number under that lock and notify wake_, so the
// loop looks again. Due actions go to start_task_; the default starter gives each a detached
// thread and counts it, and Stop joins the loop before it waits for that count to reach zero.
class SystemClock final : public CronClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 Clock::time_point deadline) override {
    // Waiting on the wall clock (not a steady one) follows clock adjustments, which is
    // what activations at wall-clock times need.
    if (deadline == Clock::time_point::max())
      wake.wait(lock);
    else
      wake.wait_until(lock, deadline);
  }
};

}  // namespace

// The activations started by the default starter that have not returned yet.
struct CronScheduler::Activations {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;  // under mu

  // A thread per activation, counted until the action has returned.
  static std::function<void(CronAction)> Starter(const std::shared_ptr<Activations>& self) {
    return [self](CronAction action) {
      {
        // Counted here, before the thread exists: were the new thread to count itself, Stop could
        // read zero while an activation was about to begin.
        std::lock_guard lock(self->mu);
        ++self->running;
      }
      try {
        // The detached thread holds its own reference to the counters, so they stay valid until it
        // has finished with them.
        std::thread([self, action = std::move(action)] {
          struct Ended {
            Activations& activations;
            ~Ended() {
              std::lock_guard lock(activations.mu);
              --activations.running;
              activations.ended.notify_all();
            }
          } ended{*self};
          action();
        }).detach();
      } catch (...) {
        // No thread was created, so nothing else would take the count back and WaitUntilNoneRuns
        // would block forever. StartDue catches the rethrown exception.
        std::lock_guard lock(self->mu);
        --self->running;
        throw;
      }
    };
  }

  void WaitUntilNoneRuns() {
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return running == 0; });
  }
};

CronAction SkipIfStillRunning(CronAction action) {
  // On the heap and shared, because StartDue copies the action for each activation and all copies
  // must see one flag.
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [running, action = std::move(action)] {
    // exchange sets the flag and reads its old value in one step, so of two simultaneous runs just
    // one gets past. A skipped run returns before Release exists and so leaves the other's flag
    // set.
    if (running->exchange(true)) return;
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = false; }
    } release{*running};
    action();
  };
}

CronTimedAction SkipIfStillRunning(CronTimedAction action) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [running, action = std::move(action)](Clock::time_point scheduled) {
    if (running->exchange(true)) return;
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = false; }
    } release{*running};
    action(scheduled);
  };
}

std::shared_ptr<CronClock> SystemCronClock() { return std::make_shared<SystemClock>(); }

// Members are initialised in declaration order, so activations_ tests options.start_task before
// start_task_ moves from it, and exists when Starter needs it.
CronScheduler::CronScheduler(CronSchedulerOptions options)
    : clock_(options.clock ? std::move(options.clock) : SystemCronClock()),
      zone_(options.zone ? std::move(options.zone) : LocalTimeZone()),
      wrap_(std::move(options.wrap)),
      activations_(options.start_task ? nullptr : std::make_shared<Activations>()),
      start_task_(options.start_task ? std::move(options.start_task) : Activations::Starter(activations_)) {}

CronScheduler::~CronScheduler() { Stop(); }

CronResult<CronEntryId> CronScheduler::Add(std::string_view definition, CronAction action, std::string tag) {
  auto schedule = CronSchedule::Parse(definition, zone_);
  if (!schedule.ok()) return CronError{schedule.error()};
  return Add(std::move(schedule).value(), std::move(action), std::move(tag));
}

CronEntryId CronScheduler::Add(CronSchedule schedule, CronAction action, std::string tag) {
  if (wrap_) action = wrap_(std::move(action));
  return Add(std::move(schedule),
             CronTimedAction([action = std::move(action)](Clock::time_point) { action(); }), std::move(tag));
}

CronEntryId CronScheduler::Add(CronSchedule schedule, CronTimedAction action, std::string tag) {
  std::lock_guard lock(mutex_);
  Entry entry{std::move(schedule), std::move(action), std::move(tag), std::nullopt, std::nullopt};
  // While stopped, next stays empty; Start computes it for every entry.
  if (running_) entry.next = entry.schedule.Next(clock_->Now());
  const CronEntryId id = ++last_id_;
  entries_.emplace(id, std::move(entry));
  wake_.notify_all();
  return id;
}

bool CronScheduler::Remove(CronEntryId id) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(id) == 0) return false;
  wake_.notify_all();
  return true;
}

bool CronScheduler::RemoveTagged(std::string_view tag) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.tag == tag; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  wake_.notify_all();
  return true;
}

std::vector<CronEntryInfo> CronScheduler::Entries() const {
  std::lock_guard lock(mutex_);
  std::vector<CronEntryInfo> infos;
  for (const auto& [id, entry] : entries_) infos.push_back({id, entry.tag, entry.next, entry.previous});
  return infos;
}

void CronScheduler::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  const Clock::time_point now = clock_->Now();
  for (auto& [id, entry] : entries_) entry.next = entry.schedule.Next(now);
  thread_ = std::thread(&CronScheduler::Loop, this, ++run_);
  running_ = true;
}

void CronScheduler::Stop() {
  std::thread thread;
  {
    // Taking the thread out under the lock leaves thread_ empty, so a Start that follows at once
    // can assign to it.
    std::lock_guard lock(mutex_);
    if (running_) {
      running_ = false;
      ++run_;
      thread = std::move(thread_);
      for (auto& [id, entry] : entries_) entry.next.reset();
    }
  }
  wake_.notify_all();
  // Joined without mutex_, which the loop must reacquire before it can leave its wait and see the
  // new run_.
  if (thread.joinable()) thread.join();
  // Actions use what their owner holds (the store, the worker pool): once Stop returns
  // the owner may go away, so no activation may still be under way.
  if (activations_) activations_->WaitUntilNoneRuns();
}

bool CronScheduler::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void CronScheduler::Loop(std::uint64_t run) {
  std::unique_lock lock(mutex_);
  while (run == run_) {
    StartDue(clock_->Now());
    // An early return from the wait is harmless: the loop checks run_ and the due entries afresh.
    clock_->WaitUntil(lock, wake_, EarliestNext());
  }
}

void CronScheduler::StartDue(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, Entry*>> due;
  for (auto& [id, entry] : entries_)
    if (entry.next && *entry.next <= now) due.emplace_back(*entry.next, &entry);
  // Entries due at the same instant keep their ID order.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [when, entry] : due) {
    entry->previous = now;
    // Computed from now, not from the missed time: "@every 10m" due at 12:00 but reached at 12:35
    // fires once, told 12:00, and is next due at 12:45. Set before the start, so a failed start is
    // not retried at once.
    entry->next = entry->schedule.Next(now);
    try {
      // The task gets copies, since the entry may be removed while the action runs.
      start_task_([action = entry->action, scheduled = when] {
        try {
          action(scheduled);
        } catch (...) {  // a failing action must not take the process down with it
        }
      });
    } catch (...) {  // e.g. no thread to be had: this activation is lost, the next may fare better
    }
  }
}

Clock::time_point CronScheduler::EarliestNext() const {
  // Stays max() when no entry has a next activation, which makes SystemClock wait without a
  // deadline.
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& [id, entry] : entries_)
    if (entry.next) earliest = std::min(earliest, *entry.next);
  return earliest;
}

}  // namespace ombrix::service

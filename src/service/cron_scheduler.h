// The cron scheduler: entries pair a schedule (see cron_schedule.h) with an action. One
// thread sleeps until the earliest next activation of all entries, hands every entry
// that is due to a task of its own (by default a new detached thread), works out that
// entry's following activation and sleeps again. Adding or removing an entry and
// stopping wake it early.
//
// Activations missed while the scheduler was stopped or asleep too long (the machine
// was suspended, the wall clock jumped forward) are not made up: an entry that is due
// fires once, and its next activation is the first one after the present.
//
// Thread-safety: every method may be called from any thread, also from actions, except
// `Stop` and the destructor: with the default starter they wait for the activations
// under way, so an action must not call them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/cron_schedule.h"

namespace ombrix::service {

// What an entry does at each activation. An exception that escapes it is dropped: an
// action reports its own failures.
using CronAction = std::function<void()>;

// An action that is told which activation it runs for: the time the activation was
// scheduled at, in whole seconds, which may lie before the time the action starts (the
// scheduler was late, or slept through it). Nodes of a cluster that schedule the same
// field definition agree on these times.
using CronTimedAction = std::function<void(Clock::time_point scheduled)>;

// Returns an action that runs `action` unless a previous run of the returned action
// (or of a copy of it) has not returned yet; that activation then does nothing.
CronAction SkipIfStillRunning(CronAction action);
CronTimedAction SkipIfStillRunning(CronTimedAction action);

// The scheduler's view of time. Tests substitute a clock they move by hand, so that no
// test waits for real minutes.
class CronClock {
 public:
  virtual ~CronClock() = default;
  virtual Clock::time_point Now() = 0;
  // Blocks on `wake`, releasing `lock` meanwhile as std::condition_variable::wait does,
  // until `deadline` by this clock has come or `wake` is notified; may also return
  // earlier. `deadline` is Clock::time_point::max() when nothing is scheduled.
  // REQUIRES: `lock` is locked.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         Clock::time_point deadline) = 0;
};

// Wall-clock time and real sleeping.
std::shared_ptr<CronClock> SystemCronClock();

struct CronSchedulerOptions {
  std::shared_ptr<CronClock> clock;  // default: SystemCronClock()
  TimeZonePtr zone;                  // for definitions without TZ=; default: LocalTimeZone()
  // Applied once to the action of every entry when it is added, e.g. SkipIfStillRunning.
  std::function<CronAction(CronAction)> wrap;
  // Starts one activation. Called on the scheduler's thread with its lock held, so it
  // must only hand the action over, never call back into the scheduler. Default: a
  // thread per activation, which Stop waits for (an activation is dropped when the
  // system refuses the thread).
  std::function<void(CronAction)> start_task;
};

using CronEntryId = std::uint64_t;  // 1, 2, ... in the order entries are added

// One entry as the owner sees it.
struct CronEntryInfo {
  CronEntryId id = 0;
  std::string tag;
  std::optional<Clock::time_point> next;      // unset while stopped, or if it never matches
  std::optional<Clock::time_point> previous;  // when the last activation was started, if any
};

class CronScheduler {
 public:
  explicit CronScheduler(CronSchedulerOptions options = {});
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;
  ~CronScheduler();  // stops

  // Parses `definition` and adds an entry for it, or returns the parse error. `tag` is
  // the owner's name for the entry (e.g. the ID of the record the entry was made from).
  CronResult<CronEntryId> Add(std::string_view definition, CronAction action, std::string tag = {});
  CronEntryId Add(CronSchedule schedule, CronAction action, std::string tag = {});
  // As above for an action told its activation's scheduled time. The `wrap` option does
  // not apply to it: the owner wraps such an action itself.
  CronEntryId Add(CronSchedule schedule, CronTimedAction action, std::string tag = {});

  // Remove the entry with this ID, or the earliest added entry with this tag. After
  // either returns true the entry's action is not started again (a run already started
  // goes on). False when there is no such entry.
  bool Remove(CronEntryId id);
  bool RemoveTagged(std::string_view tag);

  // The entries in the order they were added.
  std::vector<CronEntryInfo> Entries() const;

  // Starts the scheduler's thread; each entry's next activation is the first after now.
  // Does nothing when it runs already. Throws std::system_error when the system refuses
  // the thread.
  void Start();
  // Ends the scheduler's thread and waits for it (which takes no longer than starting
  // one activation). With the default starter it then waits until the activations
  // under way have returned, so that what the actions use may be destroyed afterwards.
  // Once it returns no activation is started until the next Start. Entries are kept.
  void Stop();
  bool Running() const;

 private:
  struct Entry {
    CronSchedule schedule;
    CronTimedAction action;
    std::string tag;
    std::optional<Clock::time_point> next, previous;
  };

  // The thread's body; it ends when `run_` no longer equals `run`.
  void Loop(std::uint64_t run);
  // Starts the due entries' actions, earliest activation first. REQUIRES: mutex_ held.
  void StartDue(Clock::time_point now);
  // REQUIRES: mutex_ held.
  Clock::time_point EarliestNext() const;

  struct Activations;

  const std::shared_ptr<CronClock> clock_;
  const TimeZonePtr zone_;
  const std::function<CronAction(CronAction)> wrap_;
  const std::shared_ptr<Activations> activations_;  // null with a starter of the owner's
  const std::function<void(CronAction)> start_task_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::map<CronEntryId, Entry> entries_;
  CronEntryId last_id_ = 0;
  bool running_ = false;
  // Counts starts and stops, so that a thread whose Stop has not yet finished joining
  // ends even when a new Start follows at once.
  std::uint64_t run_ = 0;
  std::thread thread_;
};

}  // namespace ombrix::service

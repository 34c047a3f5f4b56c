// The process-wide worker pool: a fixed number of long-lived worker threads take tasks
// from one bounded first-in-first-out queue and run them, one at a time each. The pool
// knows nothing about jobs; it runs anything that implements `Runnable` and reports
// what happens through optional callbacks.
//
// Thread-safety: every method may be called from any thread at any time, with one
// exception: `ShutdownWithTimeout`, `Shutdown` and the destructor must not be called
// from a task or a callback of the same pool (they wait for the workers).
// Callbacks run concurrently on several workers (and, for the queuing callbacks, on the
// producers' threads) and must be safe for concurrent use. A runnable's `ID` and
// `CustomData` may be called from a callback while its `Run` executes on a worker.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrix::service {

// The pool's error texts; callers compare against them.
inline constexpr std::string_view kErrNilConfig = "cannot create pool with nil config";
inline constexpr std::string_view kErrCapacity =
    "cannot add task at this time: maximum capacity of the pool has been reached";
inline constexpr std::string_view kErrNoID = "cannot add a task without an ID";
inline constexpr std::string_view kErrNoRunnable = "cannot add a task without a runnable";
inline constexpr std::string_view kErrShuttingDown =
    "cannot add task at this time: the pool is shutting down";
// What a task that failed with an exception that is neither an error nor a text
// is reported as.
inline constexpr std::string_view kUnknownPanic = "unknown panic";

// Anything the pool can run.
class Runnable {
 public:
  virtual ~Runnable() = default;
  // An arbitrary value attached by the producer; empty unless a producer overrides it.
  virtual std::any CustomData() const { return {}; }
  // The task's identifier; the pool refuses a runnable whose ID is empty.
  virtual std::string ID() const = 0;
  // Runs the task on worker number `worker`; returns the error's text, or nothing.
  // It may also throw: the worker contains the exception and reports it as a crash.
  virtual std::optional<std::string> Run(int worker) = 0;
};

// The pool's wrapper around one runnable, as callbacks see it. Copies share the runnable.
class Task {
 public:
  explicit Task(std::shared_ptr<Runnable> runnable) : runnable_(std::move(runnable)) {}
  std::string ID() const { return runnable_->ID(); }
  std::any CustomData() const { return runnable_->CustomData(); }
  std::optional<std::string> Run(int worker) const { return runnable_->Run(worker); }

 private:
  std::shared_ptr<Runnable> runnable_;
};

using CallbackFuncWrk = std::function<void(int worker)>;
using CallbackFuncQueue = std::function<void(const Task& task)>;
using CallbackFuncQueueErr = std::function<void(const Task& task, const std::string& error)>;
using CallbackFuncTask = std::function<void(int worker, const Task& task)>;
using CallbackFuncTaskErr = std::function<void(int worker, const Task& task, const std::string& error)>;

// Every callback is optional; an empty one is skipped. Callbacks should not throw: an
// exception from a task callback counts as a crash of that task, one from
// `WorkerCreatedCB`, `WorkerShutdownCB` or `TaskCrashedCB` is swallowed so that the
// worker survives, and one from `TaskQueuingErrorCB` leaves `Enqueue` to its caller.
struct Config {
  std::int32_t Routines = 0;  // number of workers; 0 or less starts none
  std::int64_t MaxTasks = 0;  // capacity of the queue; 0 or less refuses every task

  CallbackFuncWrk WorkerCreatedCB;          // a worker has started
  CallbackFuncWrk WorkerShutdownCB;         // a worker is ending
  CallbackFuncQueue TaskQueuedCB;           // a task has been queued (producer's thread)
  CallbackFuncQueueErr TaskQueuingErrorCB;  // queuing failed unexpectedly (producer's thread)
  CallbackFuncTask TaskStartedCB;           // a worker is about to run a task
  CallbackFuncTask TaskDoneCB;              // the task returned no error
  CallbackFuncTaskErr TaskDoneWithErrorCB;  // the task returned an error
  CallbackFuncTaskErr TaskCrashedCB;        // the task (or a task callback) threw
};

class WorkerPool;

// A new pool, or why there is none: exactly one of the two is set.
struct NewPoolResult {
  std::unique_ptr<WorkerPool> pool;
  std::optional<std::string> error;
};

class WorkerPool {
 public:
  // A pool of `routines` workers and a queue for `max_tasks` waiting tasks, without
  // callbacks. Throws std::system_error when the system refuses a thread.
  static std::unique_ptr<WorkerPool> New(std::int32_t routines, std::int64_t max_tasks);
  // The running pool for `config` (which the pool then owns), or kErrNilConfig when
  // there is none, or "cannot start pool worker: ..." when the system refuses a thread.
  static NewPoolResult NewWithConfig(std::unique_ptr<Config> config);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Shuts the pool down and waits for its workers unless a shutdown already happened.
  ~WorkerPool();

  // Queues one task. Returns nothing, or kErrNoRunnable, kErrShuttingDown, kErrCapacity
  // (the queue holds MaxTasks waiting tasks) or kErrNoID, checked in this order. Never
  // blocks on a full queue. An exception while queuing (from `ID()` or
  // `TaskQueuedCB`) goes to `TaskQueuingErrorCB` and Enqueue returns nothing.
  std::optional<std::string> Enqueue(std::shared_ptr<Runnable> runnable);

  // Stops the pool: queued tasks are dropped without running, running tasks finish and
  // the workers end. Waits at most `limit` for them; returns true when the limit
  // expired first, in which case the remaining workers end on their own later. Later
  // calls wait again for the same workers.
  bool ShutdownWithTimeout(std::chrono::nanoseconds limit);
  // ShutdownWithTimeout without a limit.
  void Shutdown();

  std::int32_t ActiveTasks() const;    // tasks running now
  std::int32_t ActiveWorkers() const;  // workers started and not yet ended
  std::int32_t ConfiguredRoutines() const;
  bool IsShuttingDown() const;
  std::int64_t MaxTasks() const;
  std::int64_t QueueLen() const;  // tasks waiting, not counting running ones

 private:
  struct State;  // shared with the workers, so that it outlives an abandoned pool

  explicit WorkerPool(std::unique_ptr<Config> config);
  // A pool with its workers running. Throws std::system_error when the system refuses
  // a thread; the workers already started are then shut down.
  static std::unique_ptr<WorkerPool> Start(std::unique_ptr<Config> config);
  void BeginShutdown();
  // Waits until every worker has ended, or at most until `deadline`; true when they have.
  bool WaitForWorkers(std::optional<std::chrono::steady_clock::time_point> deadline);
  void ReleaseThreads(bool workers_ended);

  std::shared_ptr<State> state_;
  std::mutex threads_mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace ombrix::service

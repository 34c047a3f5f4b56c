// See worker_pool.h.
#include "service/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

namespace ombrix::service {

namespace {

// Runs `callback` when set and swallows what it throws: a worker outlives its callbacks.
template <typename Callback, typename... Args>
void CallQuietly(const Callback& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// The error text of the exception being handled: an exception's message, a thrown
// text as it is, anything else kUnknownPanic.
// REQUIRES: called inside a catch block.
std::string EscapedErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (std::string_view text) {
    return std::string(text);
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string(kUnknownPanic);
  } catch (...) {
    return std::string(kUnknownPanic);
  }
}

// The point in time `limit` from now, or nothing when that lies beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> DeadlineAfter(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

}  // namespace

// Everything the workers touch. Each worker holds a reference, so a pool abandoned
// after a shutdown time-out can be destroyed while its last tasks still run.
struct WorkerPool::State {
  explicit State(std::unique_ptr<Config> given) : config(std::move(given)), capacity(config->MaxTasks) {}

  void Work(int worker);
  std::optional<Task> Next();
  void RunTask(int worker, const Task& task);

  const std::unique_ptr<const Config> config;
  std::mutex mutex;
  std::condition_variable wake_workers;   // a task was queued, or the shutdown began
  std::condition_variable workers_ended;  // `members` dropped to zero
  int members = 0;                        // workers not yet ended; guarded by `mutex`
  // 1 once the shutdown began; written under `mutex` so that waiting workers see it.
  std::atomic<std::int32_t> shutting_down{0};
  std::deque<Task> queue;  // guarded by `mutex`
  const std::int64_t capacity;
  std::atomic<std::int32_t> active_tasks{0};
  std::atomic<std::int32_t> live_workers{0};
};

void WorkerPool::State::Work(int worker) {
  live_workers.fetch_add(1);
  CallQuietly(config->WorkerCreatedCB, worker);
  while (std::optional<Task> task = Next()) RunTask(worker, *task);
  CallQuietly(config->WorkerShutdownCB, worker);
  live_workers.fetch_sub(1);
  std::lock_guard lock(mutex);
  if (--members == 0) workers_ended.notify_all();
}

// The next task to run, or nothing once the shutdown began.
std::optional<Task> WorkerPool::State::Next() {
  std::unique_lock lock(mutex);
  wake_workers.wait(lock, [this] { return shutting_down.load() != 0 || !queue.empty(); });
  if (shutting_down.load() != 0) return std::nullopt;
  Task task = std::move(queue.front());
  queue.pop_front();
  return task;
}

void WorkerPool::State::RunTask(int worker, const Task& task) {
  bool counted = false;
  try {
    if (config->TaskStartedCB) config->TaskStartedCB(worker, task);
    active_tasks.fetch_add(1);
    counted = true;
    if (std::optional<std::string> error = task.Run(worker)) {
      if (config->TaskDoneWithErrorCB) config->TaskDoneWithErrorCB(worker, task, *error);
    } else if (config->TaskDoneCB) {
      config->TaskDoneCB(worker, task);
    }
  } catch (...) {
    CallQuietly(config->TaskCrashedCB, worker, task, EscapedErrorText());
  }
  if (counted) active_tasks.fetch_sub(1);
}

WorkerPool::WorkerPool(std::unique_ptr<Config> config) : state_(std::make_shared<State>(std::move(config))) {}

WorkerPool::~WorkerPool() {
  if (!IsShuttingDown()) Shutdown();
  ReleaseThreads(false);  // normally none left: a shutdown joined or abandoned them
}

std::unique_ptr<WorkerPool> WorkerPool::New(std::int32_t routines, std::int64_t max_tasks) {
  auto config = std::make_unique<Config>();
  config->Routines = routines;
  config->MaxTasks = max_tasks;
  return Start(std::move(config));
}

NewPoolResult WorkerPool::NewWithConfig(std::unique_ptr<Config> config) {
  if (!config) return {nullptr, std::string(kErrNilConfig)};
  try {
    return {Start(std::move(config)), std::nullopt};
  } catch (const std::system_error& e) {
    return {nullptr, std::string("cannot start pool worker: ") + e.what()};
  }
}

std::unique_ptr<WorkerPool> WorkerPool::Start(std::unique_ptr<Config> config) {
  const std::int32_t routines = config->Routines;
  std::unique_ptr<WorkerPool> pool(new WorkerPool(std::move(config)));
  State& state = *pool->state_;
  std::lock_guard threads_lock(pool->threads_mutex_);
  pool->threads_.reserve(routines > 0 ? static_cast<std::size_t>(routines) : 0);
  for (int worker = 0; worker < routines; ++worker) {
    std::lock_guard lock(state.mutex);  // a worker cannot end before it is counted
    pool->threads_.emplace_back([shared = pool->state_, worker] { shared->Work(worker); });
    ++state.members;
  }
  return pool;
}

std::optional<std::string> WorkerPool::Enqueue(std::shared_ptr<Runnable> runnable) {
  if (!runnable) return std::string(kErrNoRunnable);
  State& state = *state_;
  try {
    Task task(runnable);
    const bool has_id = !task.ID().empty();
    {
      std::lock_guard lock(state.mutex);
      if (state.shutting_down.load() != 0) return std::string(kErrShuttingDown);
      if (static_cast<std::int64_t>(state.queue.size()) >= state.capacity) return std::string(kErrCapacity);
      if (!has_id) return std::string(kErrNoID);
      state.queue.push_back(task);
    }
    state.wake_workers.notify_one();
    if (state.config->TaskQueuedCB) state.config->TaskQueuedCB(task);
  } catch (...) {
    if (state.config->TaskQueuingErrorCB)
      state.config->TaskQueuingErrorCB(Task(runnable), EscapedErrorText());
  }
  return std::nullopt;
}

void WorkerPool::BeginShutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down.store(1);
    dropped.swap(state_->queue);
  }
  state_->wake_workers.notify_all();
  // The dropped tasks are destroyed here, outside the lock.
}

bool WorkerPool::WaitForWorkers(std::optional<std::chrono::steady_clock::time_point> deadline) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  const auto ended = [&state] { return state.members == 0; };
  if (!deadline) {
    state.workers_ended.wait(lock, ended);
    return true;
  }
  return state.workers_ended.wait_until(lock, *deadline, ended);
}

// Joins the workers when they have ended; otherwise lets them finish on their own.
void WorkerPool::ReleaseThreads(bool workers_ended) {
  std::lock_guard lock(threads_mutex_);
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (workers_ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  threads_.clear();
}

bool WorkerPool::ShutdownWithTimeout(std::chrono::nanoseconds limit) {
  BeginShutdown();
  const bool ended = WaitForWorkers(DeadlineAfter(limit));
  ReleaseThreads(ended);
  return !ended;
}

void WorkerPool::Shutdown() {
  BeginShutdown();
  ReleaseThreads(WaitForWorkers(std::nullopt));
}

std::int32_t WorkerPool::ActiveTasks() const { return state_->active_tasks.load(); }
std::int32_t WorkerPool::ActiveWorkers() const { return state_->live_workers.load(); }
std::int32_t WorkerPool::ConfiguredRoutines() const { return state_->config->Routines; }
bool WorkerPool::IsShuttingDown() const { return state_->shutting_down.load() != 0; }
std::int64_t WorkerPool::MaxTasks() const { return state_->capacity; }

std::int64_t WorkerPool::QueueLen() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::int64_t>(state_->queue.size());
}

}  // namespace ombrix::service

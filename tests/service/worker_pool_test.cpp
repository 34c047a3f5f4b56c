/*
 * Checks the worker pool with real threads, kept predictable by holding tasks where a test needs
 * them. A blocking task logs that it has started and then waits at a named gate, so a test waits
 * for the log, looks at the pool while the worker is held, and opens the gate. Logs and gates are
 * shared because a worker may use them after the pool object is gone. Where a test uses Gates, the
 * set is declared after the pool and so destroyed first, which frees held workers before the
 * pool's destructor waits for them.
 */
#include "service/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::service {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything a test waits for; only reached when the pool is broken.
constexpr auto kPatience = 10s;

// A door that tasks wait at until the test opens it.
class Gate {
 public:
  // There is no way to close a gate again, so opening it twice does no harm and Gates can open all
  // of them at the end.
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Has no time limit, so a task is stuck until somebody opens the gate. One that arrives after
  // the opening passes straight through.
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Gates by name; all of them open when the set goes, so a failing test never leaves a
// worker blocked.
class Gates {
 public:
  ~Gates() {
    for (auto& [name, gate] : gates_) gate->Open();
  }
  // Makes the gate on first use, and the same name yields the same gate later. The map has no
  // lock, so threads must not look up names at the same time; tasks therefore capture the gate
  // itself.
  std::shared_ptr<Gate> operator[](const std::string& name) {
    auto& gate = gates_[name];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
  }

 private:
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// A thread-safe list of events that a test can wait on.
class EventLog {
 public:
  // Waiters are notified after the lock is released, so a woken one does not run into it at once.
  void Add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    added_.notify_all();
  }
  // True once the log holds `count` events.
  bool WaitFor(std::size_t count) {
    // More events than `count` satisfy it as well. False means that kPatience ran out.
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
  }
  // Returns a copy, so the test can compare it while workers go on adding.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // For events of several threads, whose order among each other is not fixed.
  std::vector<std::string> Sorted() const {
    auto events = Events();
    std::sort(events.begin(), events.end());
    return events;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> events_;
};

// Polls `condition` until it holds; for states that no callback announces.
template <typename Condition>
bool Eventually(Condition condition) {
  // The steady clock keeps the limit right if the system time is changed. The condition is tried
  // before the limit is looked at, so it is tested at least once.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Stands in for real work: the body decides whether a run succeeds (no value), fails (an error
// text) or throws.
class FakeRunnable : public Runnable {
 public:
  using Body = std::function<std::optional<std::string>(int worker)>;
  FakeRunnable(std::string id, Body body, std::any data)
      : id_(std::move(id)), body_(std::move(body)), data_(std::move(data)) {}
  std::any CustomData() const override { return data_; }
  std::string ID() const override { return id_; }
  // Without a body the run succeeds at once, which is enough for tasks that matter only for being
  // queued or reported.
  std::optional<std::string> Run(int worker) override { return body_ ? body_(worker) : std::nullopt; }

 private:
  std::string id_;
  Body body_;
  std::any data_;
};

std::shared_ptr<Runnable> MakeTask(std::string id, FakeRunnable::Body body = {}, std::any data = {}) {
  return std::make_shared<FakeRunnable>(std::move(id), std::move(body), std::move(data));
}

// A task that logs `started` with its ID and then waits at `gate`.
std::shared_ptr<Runnable> BlockingTask(const std::string& id, std::shared_ptr<EventLog> started,
                                       std::shared_ptr<Gate> gate) {
  // Logs before it waits, so once the ID shows up in the log, a worker is inside the task and
  // stays there until the gate opens.
  return MakeTask(id, [id, started, gate](int) -> std::optional<std::string> {
    started->Add(id);
    gate->Wait();
    return std::nullopt;
  });
}

// Only records a failure, as a function with a result cannot use ASSERT; the caller then gets
// whatever pool came back.
std::unique_ptr<WorkerPool> MustCreate(Config config) {
  NewPoolResult created = WorkerPool::NewWithConfig(std::make_unique<Config>(std::move(config)));
  EXPECT_FALSE(created.error.has_value()) << created.error.value_or("");
  return std::move(created.pool);
}

TEST(WorkerPool, TwoWorkersRunTwoOfThreeLongTasksAtOnce) {
  auto pool = WorkerPool::New(2, 10);
  Gates gates;
  auto started = std::make_shared<EventLog>();
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  for (const std::string id : {"a", "b", "c"}) {
    auto gate = gates[id];
    ASSERT_EQ(pool->Enqueue(MakeTask(id,
                                     [&, id, gate](int) -> std::optional<std::string> {
                                       const int now = ++running;
                                       int most = most_at_once.load();
                                       // Raises the maximum without a lock. A failed exchange
                                       // loads the current value into `most`, and the loop ends
                                       // once the maximum is at least `now`. If two tasks arrive
                                       // with 1 and 2, the result is 2 in either order.
                                       while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
                                       }
                                       started->Add(id);
                                       gate->Wait();
                                       --running;
                                       return std::nullopt;
                                     })),
              std::nullopt);
  }

  ASSERT_TRUE(started->WaitFor(2));
  // Sorted because two workers start these in no fixed order. "c" cannot be among them while both
  // workers are held.
  EXPECT_EQ(started->Sorted(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool->ActiveTasks(), 2);
  EXPECT_EQ(pool->QueueLen(), 1);

  // Frees one worker, and the only task left for it is "c".
  gates["a"]->Open();
  ASSERT_TRUE(started->WaitFor(3));
  EXPECT_EQ(started->Events().back(), "c");
  gates["b"]->Open();
  gates["c"]->Open();
  // False means that the workers ended within the limit.
  EXPECT_FALSE(pool->ShutdownWithTimeout(kPatience));
  // A result of 3 would break the limit of two workers, and 1 would mean that they never worked
  // side by side.
  EXPECT_EQ(most_at_once.load(), 2);
}

TEST(WorkerPool, ShutdownDropsQueuedTasksAndLetsRunningOnesFinish) {
  auto done = std::make_shared<EventLog>();
  auto pool = MustCreate(
      {.Routines = 1, .MaxTasks = 10, .TaskDoneCB = [done](int, const Task& task) { done->Add(task.ID()); }});
  Gates gates;
  auto started = std::make_shared<EventLog>();
  ASSERT_EQ(pool->Enqueue(BlockingTask("running", started, gates["running"])), std::nullopt);
  // The worker must have taken this task before the shutdown starts, or it might be dropped with
  // the queued ones.
  ASSERT_TRUE(started->WaitFor(1));
  // Weak references show whether the pool still holds a task without keeping it alive themselves.
  // For that the test also moves its own reference into Enqueue.
  std::vector<std::weak_ptr<Runnable>> queued;
  for (const std::string id : {"queued-1", "queued-2"}) {
    auto task = BlockingTask(id, started, gates[id]);
    queued.push_back(task);
    ASSERT_EQ(pool->Enqueue(std::move(task)), std::nullopt);
  }

  // The gate may open only once the shutdown has begun, otherwise the worker could finish and take
  // "queued-1". Another thread has to do it, as this one is blocked in the shutdown.
  std::thread release([&] {
    EXPECT_TRUE(Eventually([&] { return pool->IsShuttingDown(); }));
    gates["running"]->Open();
  });
  const bool expired = pool->ShutdownWithTimeout(kPatience);
  release.join();

  EXPECT_FALSE(expired);
  // The dropped tasks get no done callback either.
  EXPECT_EQ(done->Events(), std::vector<std::string>{"running"});
  EXPECT_EQ(started->Events(), std::vector<std::string>{"running"});
  for (const auto& task : queued) EXPECT_TRUE(task.expired()) << "a dropped task is still held";
  EXPECT_EQ(pool->ActiveWorkers(), 0);
}

TEST(WorkerPool, ShutdownWithTimeoutReportsTheExpiredLimitAndTheWorkerOutlivesThePool) {
  auto ended = std::make_shared<EventLog>();
  auto pool = MustCreate({.Routines = 1, .MaxTasks = 10, .WorkerShutdownCB = [ended](int worker) {
                            ended->Add(std::to_string(worker));
                          }});
  Gates gates;
  auto started = std::make_shared<EventLog>();
  ASSERT_EQ(pool->Enqueue(BlockingTask("stuck", started, gates["stuck"])), std::nullopt);
  ASSERT_TRUE(started->WaitFor(1));

  // The task is held at its gate, so the limit has to expire, however short or long it is.
  EXPECT_TRUE(pool->ShutdownWithTimeout(20ms));
  EXPECT_EQ(pool->ActiveWorkers(), 1);
  // The gate opens only further down, so a destructor that waited here would hang.
  pool.reset();  // must not wait for the abandoned worker
  EXPECT_TRUE(ended->Events().empty());

  // The worker now finishes with the pool object already destroyed, and its shutdown callback
  // still has to run.
  gates["stuck"]->Open();
  ASSERT_TRUE(ended->WaitFor(1));
  EXPECT_EQ(ended->Events(), std::vector<std::string>{"0"});
}

TEST(WorkerPool, ASecondShutdownWaitsForTheWorkersAgain) {
  auto pool = WorkerPool::New(1, 10);
  Gates gates;
  auto started = std::make_shared<EventLog>();
  ASSERT_EQ(pool->Enqueue(BlockingTask("slow", started, gates["slow"])), std::nullopt);
  ASSERT_TRUE(started->WaitFor(1));
  // A limit of zero starts the shutdown and reports at once that the worker has not ended.
  EXPECT_TRUE(pool->ShutdownWithTimeout(0ms));
  gates["slow"]->Open();
  // The second call must wait afresh and give its own result instead of repeating the first one.
  EXPECT_FALSE(pool->ShutdownWithTimeout(kPatience));
  EXPECT_EQ(pool->ActiveWorkers(), 0);
}

TEST(WorkerPool, EnqueueRefusals) {
  struct Refusal {
    const char* name;
    // The worker is busy in every case, so the one place in the queue decides whether there is
    // room.
    bool fill_queue;  // one task already waits in a queue of capacity 1
    bool shut_down;
    std::string id;
    std::string_view error;
  };
  // The third row breaks two rules at once and so fixes which of them is reported.
  const Refusal refusals[] = {
      {"empty ID", false, false, "", kErrNoID},
      {"full queue", true, false, "late", kErrCapacity},
      {"capacity is checked before the ID", true, false, "", kErrCapacity},
      {"after shutdown began", false, true, "late", kErrShuttingDown},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto pool = WorkerPool::New(1, 1);
    Gates gates;
    auto started = std::make_shared<EventLog>();
    ASSERT_EQ(pool->Enqueue(BlockingTask("busy", started, gates["busy"])), std::nullopt);
    // Until the worker has taken "busy", that task fills the queue itself, and "waiting" would be
    // refused.
    ASSERT_TRUE(started->WaitFor(1));
    if (refusal.fill_queue) {
      ASSERT_EQ(pool->Enqueue(MakeTask("waiting")), std::nullopt);
    }
    if (refusal.shut_down) {
      ASSERT_TRUE(pool->ShutdownWithTimeout(0ms));
    }
    // Read after the preparations, since a shutdown empties the queue: the refused task must leave
    // the length as it is now.
    const std::int64_t waiting = pool->QueueLen();

    auto refused = MakeTask(refusal.id);
    EXPECT_EQ(pool->Enqueue(refused), std::optional<std::string>(refusal.error));
    // The test's own pointer is the only one left, so a count of 2 would mean that the pool kept
    // one.
    EXPECT_EQ(refused.use_count(), 1) << "the pool kept a refused task";
    EXPECT_EQ(pool->QueueLen(), waiting);

    // Must come before Shutdown, which has no limit here and would wait for the held task.
    gates["busy"]->Open();
    pool->Shutdown();
  }
}

TEST(WorkerPool, EnqueueRefusesAMissingRunnable) {
  auto pool = WorkerPool::New(1, 1);
  EXPECT_EQ(pool->Enqueue(nullptr), std::optional<std::string>(kErrNoRunnable));
}

// Failure comes back as an error text next to a null pool, not as an exception.
TEST(WorkerPool, NewWithConfigRefusesAMissingConfig) {
  NewPoolResult created = WorkerPool::NewWithConfig(nullptr);
  EXPECT_EQ(created.pool, nullptr);
  EXPECT_EQ(created.error, std::optional<std::string>(kErrNilConfig));
}

// A runnable that cannot say its ID yet.
class RunnableWithoutID : public Runnable {
 public:
  // The queuing error callback below names the task by this value and casts it to std::string, so
  // the type must match.
  std::any CustomData() const override { return std::string("producer-7"); }
  std::string ID() const override { throw std::runtime_error("ID not assigned"); }
  std::optional<std::string> Run(int) override { return std::nullopt; }
};

TEST(WorkerPool, CallbacksReportEveryStepWithItsArguments) {
  auto on_worker = std::make_shared<EventLog>();    // events of the one worker, in order
  auto on_producer = std::make_shared<EventLog>();  // events of the test thread, in order
  // Builds callbacks that differ only in their first word. `what` is kept as a bare pointer, so it
  // must be a string literal or live as long as the pool.
  auto log_task = [on_worker](const char* what) {
    return [on_worker, what](int worker, const Task& task) {
      on_worker->Add(std::string(what) + " " + std::to_string(worker) + " " + task.ID());
    };
  };
  auto log_task_error = [on_worker](const char* what) {
    return [on_worker, what](int worker, const Task& task, const std::string& error) {
      on_worker->Add(std::string(what) + " " + std::to_string(worker) + " " + task.ID() + ": " + error);
    };
  };
  auto pool = MustCreate({
      .Routines = 1,
      .MaxTasks = 10,
      .WorkerCreatedCB = [on_worker](int worker) { on_worker->Add("created " + std::to_string(worker)); },
      .WorkerShutdownCB = [on_worker](int worker) { on_worker->Add("shutdown " + std::to_string(worker)); },
      .TaskQueuedCB = [on_producer](const Task& task) { on_producer->Add("queued " + task.ID()); },
      .TaskQueuingErrorCB =
          [on_producer](const Task& task, const std::string& error) {
            on_producer->Add("queuing error " + std::any_cast<std::string>(task.CustomData()) + ": " + error);
          },
      .TaskStartedCB = log_task("started"),
      .TaskDoneCB = log_task("done"),
      .TaskDoneWithErrorCB = log_task_error("failed"),
      .TaskCrashedCB = log_task_error("crashed"),
  });
  ASSERT_TRUE(on_worker->WaitFor(1));

  EXPECT_EQ(pool->Enqueue(MakeTask("fine",
                                   [on_worker](int worker) -> std::optional<std::string> {
                                     on_worker->Add("run on " + std::to_string(worker));
                                     return std::nullopt;
                                   })),
            std::nullopt);
  EXPECT_EQ(pool->Enqueue(MakeTask("failing", [](int) { return std::optional<std::string>("bad input"); })),
            std::nullopt);
  EXPECT_EQ(pool->Enqueue(MakeTask(
                "throwing", [](int) -> std::optional<std::string> { throw std::runtime_error("exploded"); })),
            std::nullopt);
  // Still reported as accepted, although reading the ID throws. The exception goes to the queuing
  // error callback, not into the return value.
  EXPECT_EQ(pool->Enqueue(std::make_shared<RunnableWithoutID>()), std::nullopt);
  // Eight events are one creation, three for "fine", two for "failing" and two for "throwing".
  // Waiting for them matters, because a shutdown drops tasks that are still queued.
  ASSERT_TRUE(on_worker->WaitFor(8));
  pool->Shutdown();

  // One worker writes all of these, so their order is fixed and can be compared unsorted.
  EXPECT_EQ(on_worker->Events(), (std::vector<std::string>{
                                     "created 0",
                                     "started 0 fine",
                                     "run on 0",
                                     "done 0 fine",
                                     "started 0 failing",
                                     "failed 0 failing: bad input",
                                     "started 0 throwing",
                                     "crashed 0 throwing: exploded",
                                     "shutdown 0",
                                 }));
  EXPECT_EQ(on_producer->Events(), (std::vector<std::string>{
                                       "queued fine",
                                       "queued failing",
                                       "queued throwing",
                                       "queuing error producer-7: ID not assigned",
                                   }));
}

TEST(WorkerPool, AThrowingQueuedCallbackIsAQueuingErrorAndTheTaskStillRuns) {
  auto log = std::make_shared<EventLog>();
  auto pool = MustCreate({
      .Routines = 1,
      .MaxTasks = 10,
      .TaskQueuedCB = [](const Task&) { throw std::string("listener down"); },
      .TaskQueuingErrorCB = [log](const Task& task,
                                  const std::string& error) { log->Add(task.ID() + ": " + error); },
      .TaskDoneCB = [log](int, const Task& task) { log->Add("done " + task.ID()); },
  });
  EXPECT_EQ(pool->Enqueue(MakeTask("job-1")), std::nullopt);
  ASSERT_TRUE(log->WaitFor(2));
  // The error is logged by the producer and the completion by the worker, so either may come
  // first. Sorting puts "done" before "job-1".
  EXPECT_EQ(log->Sorted(), (std::vector<std::string>{"done job-1", "job-1: listener down"}));
}

TEST(WorkerPool, WorkersAreNumberedFromZero) {
  auto log = std::make_shared<EventLog>();
  auto pool = MustCreate({
      .Routines = 3,
      .MaxTasks = 1,
      .WorkerCreatedCB = [log](int worker) { log->Add("created " + std::to_string(worker)); },
      .WorkerShutdownCB = [log](int worker) { log->Add("shutdown " + std::to_string(worker)); },
  });
  // All three have to be up before the shutdown, so that each creation is in the log.
  ASSERT_TRUE(log->WaitFor(3));
  pool->Shutdown();
  EXPECT_EQ(log->Sorted(), (std::vector<std::string>{"created 0", "created 1", "created 2", "shutdown 0",
                                                     "shutdown 1", "shutdown 2"}));
}

// Neither an exception class nor a text, so a thrown value of it carries no message.
struct NotAnError {};

TEST(WorkerPool, ACrashIsReportedAndTheWorkerRunsTheNextTask) {
  struct Crash {
    const char* name;
    std::function<void()> fail;
    std::string reported;
  };
  // The text of an exception, a string or a literal is passed on. For other values there is
  // nothing to quote, and kUnknownPanic is reported.
  const Crash crashes[] = {
      {"error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"text", [] { throw std::string("lost the connection"); }, "lost the connection"},
      {"literal text", [] { throw "out of paper"; }, "out of paper"},
      {"number", [] { throw 42; }, std::string(kUnknownPanic)},
      {"other value", [] { throw NotAnError{}; }, std::string(kUnknownPanic)},
  };
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.name);
    auto log = std::make_shared<EventLog>();
    auto pool = MustCreate({
        .Routines = 1,
        .MaxTasks = 10,
        .TaskDoneCB = [log](
                          int worker,
                          const Task& task) { log->Add("done " + std::to_string(worker) + " " + task.ID()); },
        .TaskCrashedCB =
            [log](int worker, const Task& task, const std::string& error) {
              log->Add("crashed " + std::to_string(worker) + " " + task.ID() + ": " + error);
            },
    });
    auto fail = crash.fail;
    ASSERT_EQ(pool->Enqueue(MakeTask("crashing",
                                     [fail](int) -> std::optional<std::string> {
                                       fail();
                                       return std::nullopt;
                                     })),
              std::nullopt);
    // Shows that the only worker survived: had the crash ended it, nobody would run this task.
    ASSERT_EQ(pool->Enqueue(MakeTask("next")), std::nullopt);
    ASSERT_TRUE(log->WaitFor(2));
    EXPECT_EQ(log->Events(),
              (std::vector<std::string>{"crashed 0 crashing: " + crash.reported, "done 0 next"}));
    EXPECT_EQ(pool->ActiveWorkers(), 1);
    // Polled, because the completion can be logged before the pool counts the task as finished.
    EXPECT_TRUE(Eventually([&] { return pool->ActiveTasks() == 0; }));
  }
}

TEST(WorkerPool, AThrowingDoneCallbackCountsAsACrashOfItsTask) {
  auto log = std::make_shared<EventLog>();
  auto pool = MustCreate({
      .Routines = 1,
      .MaxTasks = 10,
      .TaskDoneCB =
          [log](int, const Task& task) {
            // The task itself succeeded; the exception comes from the listener. It is still
            // reported as a crash of "first", with the listener's message.
            if (task.ID() == "first") throw std::runtime_error("audit log full");
            log->Add("done " + task.ID());
          },
      .TaskCrashedCB = [log](int, const Task& task,
                             const std::string& error) { log->Add("crashed " + task.ID() + ": " + error); },
  });
  ASSERT_EQ(pool->Enqueue(MakeTask("first")), std::nullopt);
  ASSERT_EQ(pool->Enqueue(MakeTask("second")), std::nullopt);
  ASSERT_TRUE(log->WaitFor(2));
  EXPECT_EQ(log->Events(), (std::vector<std::string>{"crashed first: audit log full", "done second"}));
}

TEST(WorkerPool, ACrashWithoutItsCallbackIsDroppedAndTheWorkerGoesOn) {
  auto pool = WorkerPool::New(1, 10);
  auto log = std::make_shared<EventLog>();
  // Nothing announces this crash, so the task after it is the only evidence that the worker lived
  // on.
  ASSERT_EQ(pool->Enqueue(MakeTask("crashing", [](int) -> std::optional<std::string> { throw 7; })),
            std::nullopt);
  ASSERT_EQ(pool->Enqueue(MakeTask("next",
                                   [log](int) -> std::optional<std::string> {
                                     log->Add("next ran");
                                     return std::nullopt;
                                   })),
            std::nullopt);
  ASSERT_TRUE(log->WaitFor(1));
}

TEST(WorkerPool, Accessors) {
  auto created = std::make_shared<EventLog>();
  auto pool = MustCreate({
      .Routines = 3,
      .MaxTasks = 7,
      .WorkerCreatedCB = [created](int worker) { created->Add(std::to_string(worker)); },
  });
  // The number of active workers is certain only once each of them has reported its creation.
  ASSERT_TRUE(created->WaitFor(3));
  EXPECT_EQ(pool->ConfiguredRoutines(), 3);
  EXPECT_EQ(pool->MaxTasks(), 7);
  EXPECT_EQ(pool->ActiveWorkers(), 3);
  EXPECT_EQ(pool->ActiveTasks(), 0);
  EXPECT_EQ(pool->QueueLen(), 0);
  EXPECT_FALSE(pool->IsShuttingDown());

  Gates gates;
  auto started = std::make_shared<EventLog>();
  // Three workers take the first three tasks and stay at their gates, so "w1" and "w2" remain
  // queued and the counts below hold still.
  for (const std::string id : {"r1", "r2", "r3", "w1", "w2"}) {
    ASSERT_EQ(pool->Enqueue(BlockingTask(id, started, gates[id])), std::nullopt);
  }
  ASSERT_TRUE(started->WaitFor(3));
  EXPECT_EQ(pool->ActiveTasks(), 3);
  EXPECT_EQ(pool->QueueLen(), 2);

  // The held tasks make this expire, but it has already dropped "w1" and "w2", hence the queue
  // length of 0.
  EXPECT_TRUE(pool->ShutdownWithTimeout(0ms));
  EXPECT_TRUE(pool->IsShuttingDown());
  EXPECT_EQ(pool->QueueLen(), 0);
  // The gates of "w1" and "w2" can stay shut, as those tasks no longer run.
  for (const std::string id : {"r1", "r2", "r3"}) gates[id]->Open();
  pool->Shutdown();
  EXPECT_EQ(pool->ActiveWorkers(), 0);
  EXPECT_EQ(pool->ActiveTasks(), 0);
  EXPECT_EQ(pool->ConfiguredRoutines(), 3);
}

TEST(WorkerPool, DestroyingARunningPoolShutsItDownAndWaits) {
  auto log = std::make_shared<EventLog>();
  auto pool = MustCreate({
      .Routines = 2,
      .MaxTasks = 1,
      .WorkerShutdownCB = [log](int worker) { log->Add(std::to_string(worker)); },
  });
  // The log is read right afterwards without waiting, so both lines are there only if the
  // destructor waited for both workers.
  pool.reset();
  EXPECT_EQ(log->Sorted(), (std::vector<std::string>{"0", "1"}));
}

TEST(WorkerPool, TasksFromManyProducersEachRunOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  // The queue has room for all 2000 tasks, so no producer is refused however slow the workers are.
  auto pool = WorkerPool::New(4, kProducers * kPerProducer);
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  auto finished = std::make_shared<EventLog>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // `p` is copied because the loop changes it while the threads run. Each producer has its own
    // range, for p = 1 the numbers 500 to 999, so no two of them queue the same task.
    producers.emplace_back([&, p] {
      for (int i = p * kPerProducer; i < (p + 1) * kPerProducer; ++i) {
        EXPECT_EQ(pool->Enqueue(MakeTask("task-" + std::to_string(i),
                                         [&runs, finished, i](int) -> std::optional<std::string> {
                                           // Counted before the task is logged as finished, so the
                                           // wait below implies that the counts are in.
                                           ++runs[static_cast<std::size_t>(i)];
                                           finished->Add({});
                                           return std::nullopt;
                                         })),
                  std::nullopt);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Comes before the shutdown, which would drop tasks still in the queue and leave their counts at
  // 0.
  ASSERT_TRUE(finished->WaitFor(runs.size()));
  pool->Shutdown();
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task-" << i;
}

}  // namespace
}  // namespace ombrix::service

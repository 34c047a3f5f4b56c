// Worker pool throughput and hand-over latency with 32 workers, the queue capacity the
// service uses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/worker_pool.h"

namespace ombrix::service {
namespace {

constexpr std::int32_t kWorkers = 32;
constexpr std::int64_t kCapacity = 65536;
constexpr int kBatch = 1024;

using Clock = std::chrono::steady_clock;

class NoOpTask : public Runnable {
 public:
  explicit NoOpTask(std::atomic<std::int64_t>& ran) : ran_(ran) {}
  std::string ID() const override { return "noop"; }
  std::optional<std::string> Run(int) override {
    ran_.fetch_add(1, std::memory_order_release);
    return std::nullopt;
  }

 private:
  std::atomic<std::int64_t>& ran_;
};

// Queues one task per item, retrying while the queue is full.
void EnqueueAll(WorkerPool& pool, std::atomic<std::int64_t>& ran, int count) {
  for (int i = 0; i < count; ++i) {
    while (pool.Enqueue(std::make_shared<NoOpTask>(ran))) std::this_thread::yield();
  }
}

// Batches of no-op tasks, each batch timed until its last task ran.
void BM_NoOpThroughput(benchmark::State& state) {
  auto pool = WorkerPool::New(kWorkers, kCapacity);
  std::atomic<std::int64_t> ran{0};
  std::int64_t queued = 0;
  for (auto _ : state) {
    EnqueueAll(*pool, ran, kBatch);
    queued += kBatch;
    while (ran.load(std::memory_order_acquire) < queued) std::this_thread::yield();
  }
  state.SetItemsProcessed(queued);
  pool->Shutdown();
}
BENCHMARK(BM_NoOpThroughput)->UseRealTime();

// Where a StampTask reports; it outlives the pool, so a worker may still be signalling
// while the benchmark goes on with the next task.
struct Probe {
  Clock::duration latency{};
  std::atomic<std::int64_t> started{0};
};

// Records the time from just before Enqueue to the start of Run, then signals.
class StampTask : public Runnable {
 public:
  StampTask(Clock::time_point queued, Probe& probe) : queued_(queued), probe_(probe) {}
  std::string ID() const override { return "stamp"; }
  std::optional<std::string> Run(int) override {
    probe_.latency = Clock::now() - queued_;
    probe_.started.fetch_add(1, std::memory_order_release);
    probe_.started.notify_one();
    return std::nullopt;
  }

 private:
  Clock::time_point queued_;
  Probe& probe_;
};

double PercentileMicros(std::vector<Clock::duration>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return std::chrono::duration<double, std::micro>(samples[index]).count();
}

// One task at a time into an idle pool: how long a queued task waits for a worker.
void BM_EnqueueToStartLatency(benchmark::State& state) {
  Probe probe;
  auto pool = WorkerPool::New(kWorkers, kCapacity);
  std::vector<Clock::duration> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const std::int64_t before = probe.started.load(std::memory_order_acquire);
    if (pool->Enqueue(std::make_shared<StampTask>(Clock::now(), probe))) {
      state.SkipWithError("the pool refused a task");
      break;
    }
    for (std::int64_t now = before; now == before; now = probe.started.load(std::memory_order_acquire)) {
      probe.started.wait(now, std::memory_order_acquire);
    }
    samples.push_back(probe.latency);
  }
  pool->Shutdown();
  state.counters["p50_us"] = PercentileMicros(samples, 0.50);
  state.counters["p99_us"] = PercentileMicros(samples, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_EnqueueToStartLatency)->UseRealTime();

}  // namespace
}  // namespace ombrix::service

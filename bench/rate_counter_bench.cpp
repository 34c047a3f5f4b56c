// Cost of RateCounter::Add, which every transfer stream calls once per buffer, with one
// thread and with two threads feeding the same counter (an upload and a download stream
// share nothing, but two uploads share UploadRate()). A relaxed atomic add on one shared
// word is the reference: the least any shared counter can cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "core/rate_counter.h"

namespace ombrix {
namespace {

void BM_RateCounterAdd(benchmark::State& state) {
  static RateCounter counter;
  for (auto _ : state) counter.Add(32 * 1024);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) benchmark::DoNotOptimize(counter.Total());
}
BENCHMARK(BM_RateCounterAdd)->Threads(1)->Threads(2)->UseRealTime();

void BM_SharedAtomicAdd(benchmark::State& state) {
  static std::atomic<std::int64_t> total{0};
  for (auto _ : state) total.fetch_add(32 * 1024, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedAtomicAdd)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace ombrix

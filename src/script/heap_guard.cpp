#include "script/heap_guard.h"

#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <jsapi.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace ombrix::script {
namespace {

using SteadyClock = std::chrono::steady_clock;

size_t MallocSize(const void* ptr) { return malloc_usable_size(const_cast<void*>(ptr)); }

}  // namespace

HeapGuard::HeapGuard(JSContext* cx, std::size_t limit_bytes) : cx_(cx), limit_(limit_bytes) {
  JS::SetOutOfMemoryCallback(cx_, &HeapGuard::OnOutOfMemory, this);
  tick_ = Ticker::Shared().Every(kMinPeriod, [this]() -> std::optional<std::chrono::milliseconds> {
    measure_due_ = true;
    JS_RequestInterruptCallback(cx_);  // the one engine call allowed from another thread
    return std::chrono::milliseconds(period_ms_.load());
  });
}

HeapGuard::~HeapGuard() {
  tick_.Reset();
  JS::SetOutOfMemoryCallback(cx_, nullptr, nullptr);
}

void HeapGuard::OnOutOfMemory(JSContext* cx, void* data) {
  static_cast<HeapGuard*>(data)->exhausted_ = true;
  JS_RequestInterruptCallback(cx);
}

std::string HeapGuard::Check() {
  if (!exhausted_ && measure_due_.exchange(false)) {
    auto start = SteadyClock::now();
    exhausted_ = Measure(cx_) > limit_;
    // Measuring walks the whole heap: keep it to a few percent of the job's time.
    auto cost = SteadyClock::now() - start;
    period_ms_ =
        std::max(kMinPeriod, std::chrono::duration_cast<std::chrono::milliseconds>(cost * kCostFactor))
            .count();
  }
  return exhausted_ ? Text() : std::string();
}

std::string HeapGuard::Text() const {
  return "out of memory: the job reached its heap limit of " + SizeText(limit_);
}

std::size_t HeapGuard::Measure(JSContext* cx) {
  // Coarse-grained: every GC thing and the buffers it owns are sized, but strings are
  // not grouped by content, which would make measuring as dear as a collection.
  JS::ServoSizes sizes;
  if (!JS::AddServoSizeOf(cx, MallocSize, nullptr, &sizes)) return 0;
  return sizes.gcHeapUsed + sizes.gcHeapUnused + sizes.gcHeapAdmin + sizes.mallocHeap + sizes.nonHeap;
}

std::string SizeText(std::size_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value == static_cast<double>(static_cast<long long>(value))) {
    std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(value), units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

}  // namespace ombrix::script

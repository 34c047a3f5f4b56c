// Keeps one job's interpreter within its heap limit.
//
// The engine caps only its garbage-collected heap (the limit given when the context is
// created). What GC things own outside it - array elements, string characters, buffers
// of maps and sets - comes from malloc and is not capped: an array of numbers grows
// until the machine runs out of memory, and no collection runs meanwhile because no
// GC thing is allocated. So the guard measures the job's whole engine memory (GC heap
// plus owned buffers) at the script's safe points, every 50 ms of running script (less
// often when a large heap makes measuring dear, so that it costs a few percent of the
// job's time), and ends the run when the total is over the limit. Memory can overshoot
// the limit by what the script allocates between two measurements (the engine's own
// ceilings keep one string or array below 2 GiB).
//
// An out-of-memory report of the engine ends the run the same way, so that a script
// cannot catch the error and carry on at the limit.
//
// Thread-safety: the shared ticker asks for the periodic measurement through the
// engine's interrupt request; everything else runs on the job's script thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "core/ticker.h"

struct JSContext;

namespace ombrix::script {

class HeapGuard {
 public:
  HeapGuard(JSContext* cx, std::size_t limit_bytes);
  ~HeapGuard();
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

  // Called at a safe point (the interrupt callback). The text that ends the run when
  // the limit was reached, else empty.
  std::string Check();
  // True once the limit was reached; the run is then over.
  bool exhausted() const { return exhausted_; }
  std::string Text() const;

  // The engine memory the job's context holds now, in bytes.
  static std::size_t Measure(JSContext* cx);

 private:
  static constexpr std::chrono::milliseconds kMinPeriod{50};
  static constexpr int kCostFactor = 30;

  static void OnOutOfMemory(JSContext* cx, void* data);

  JSContext* cx_;
  std::size_t limit_;
  std::atomic<bool> measure_due_{false};
  bool exhausted_ = false;
  std::atomic<std::chrono::milliseconds::rep> period_ms_{kMinPeriod.count()};
  Ticker::Handle tick_;
};

// "64 MiB", "1.5 GiB": a byte count for messages.
std::string SizeText(std::size_t bytes);

}  // namespace ombrix::script

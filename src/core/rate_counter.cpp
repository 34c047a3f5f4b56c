/*
 * Counts bytes in a ring of time slots: Add writes to the slot of the current tick, and Total sums
 * the slots whose ticks still lie in the window. No timer clears old slots; the tick number stored
 * in a slot tells whether its bytes still count.
 */
#include "core/rate_counter.h"

namespace ombrix {

RateCounter::RateCounter(std::function<SteadyClock::time_point()> now) : now_(std::move(now)) {}

std::int64_t RateCounter::Tick() const {
  // Whole slot lengths since the clock's epoch: 1300 ms gives tick 5.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()) / kSlotLength;
}

void RateCounter::Add(std::int64_t bytes) {
  std::int64_t tick = Tick();
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[static_cast<std::size_t>(tick) % kSlots];
  if (slot.tick != tick) slot = Slot{tick, 0};  // the slot's previous window has expired
  slot.bytes += bytes;
}

std::int64_t RateCounter::Total() const {
  std::int64_t tick = Tick();
  std::int64_t total = 0;
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    // At tick 100 this takes ticks 81 to 100. The upper bound skips a slot that another thread
    // moved on after `tick` was read.
    if (slot.tick > tick - static_cast<std::int64_t>(kSlots) && slot.tick <= tick) total += slot.bytes;
  }
  return total;
}

RateCounter& UploadRate() {
  static RateCounter counter;
  return counter;
}

RateCounter& DownloadRate() {
  static RateCounter counter;
  return counter;
}

}  // namespace ombrix

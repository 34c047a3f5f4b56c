// A sliding-window byte counter: bytes added in the last 5 seconds, kept in 20 slots
// of 250 ms. The transfer streams feed one for uploads and one for downloads.
//
// Thread-safety: Add and Total may be called from any number of threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ombrix {

class RateCounter {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 20;
  static constexpr std::chrono::milliseconds kSlotLength{250};

  explicit RateCounter(std::function<SteadyClock::time_point()> now = SteadyClock::now);

  void Add(std::int64_t bytes);
  // The sum over the window that ends now.
  std::int64_t Total() const;

 private:
  std::int64_t Tick() const;

  struct Slot {
    std::int64_t tick = -1;
    std::int64_t bytes = 0;
  };
  std::function<SteadyClock::time_point()> now_;
  mutable std::mutex mutex_;  // one per counter: held for a few instructions
  std::array<Slot, kSlots> slots_{};
};

// The process-wide upload and download counters.
RateCounter& UploadRate();
RateCounter& DownloadRate();

}  // namespace ombrix

// The console progress bar of one transfer, drawn on standard error while the bytes
// flow: a prefix, the byte counters, a bar, the percentage, the speed, the remaining time
// as "ETA %s" and a suffix, for example
//
//   GET 12.0 MiB / 40.0 MiB [========>                   ]  30% 4.0 MiB/s ETA 7s report.csv
//
// Redraws are limited to one per kRedrawInterval (and one at the end), so a transfer of
// small blocks does not flood the console. The bar is drawn over itself with a carriage
// return; Finish ends it with a newline.
//
// Thread-safety: one bar belongs to one transfer on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote/io/streams.h"

namespace ombrix::remote {

class ProgressBar {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kRedrawInterval{150};
  static constexpr int kBarWidth = 28;

  // `total` is the source's size in bytes (0 or less when unknown). The default sink is
  // standard error; `now` is the clock that paces redraws and measures the speed.
  ProgressBar(std::int64_t total, std::string prefix, std::string suffix, Sink sink = {},
              std::function<SteadyClock::time_point()> now = SteadyClock::now);

  void Add(std::int64_t bytes);
  // Draws the final state and ends the line; later calls do nothing.
  void Finish();

  // One drawing of the bar without the carriage return.
  static std::string Render(std::int64_t done, std::int64_t total, double bytes_per_second,
                            const std::string& prefix, const std::string& suffix);
  // "512 B", "1.5 KiB", "12.0 MiB", ...
  static std::string FormatBytes(double bytes);

 private:
  void Draw(SteadyClock::time_point at);

  std::int64_t total_;
  std::string prefix_, suffix_;
  Sink sink_;
  std::function<SteadyClock::time_point()> now_;
  SteadyClock::time_point start_;
  SteadyClock::time_point last_draw_{};
  bool drawn_ = false;
  bool finished_ = false;
  std::int64_t done_ = 0;
};

// Stream wrappers that report every read or write to `bar`; closing them finishes the
// bar and closes the wrapped stream.
std::unique_ptr<ByteReader> WithProgress(std::unique_ptr<ByteReader> source,
                                         std::unique_ptr<ProgressBar> bar);
std::unique_ptr<ByteWriter> WithProgress(std::unique_ptr<ByteWriter> sink, std::unique_ptr<ProgressBar> bar);

}  // namespace ombrix::remote

/*
 * Measures a transfer and draws it as a single console line. The stream wrappers pass each read or
 * write to the real stream and report its size to ProgressBar::Add, which sums the bytes and calls
 * Draw when enough time has passed. Draw works out the speed and hands Render's text to the sink.
 * Closing a wrapper calls Finish before closing the stream, so the line is ended first and later
 * additions are ignored.
 */
#include "remote/io/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/time_text.h"
#include "core/write_all.h"

namespace ombrix::remote {
namespace {

void ToStandardError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

// The order of the checks matters: an unknown total gives "?", and a completed one gives "0s" even
// when the speed is zero. With 12 of 40 MiB done at 4 MiB/s, the remaining 28 MiB give 7 seconds.
std::string RemainingTime(std::int64_t done, std::int64_t total, double bytes_per_second) {
  if (total <= 0) return "?";
  if (done >= total) return "0s";
  if (bytes_per_second <= 0) return "?";
  // Rounding up keeps a last fraction of a second from showing as zero; the cap of 1e9 keeps a
  // tiny speed from giving a value too large for the integer cast.
  double seconds = std::ceil(static_cast<double>(total - done) / bytes_per_second);
  return FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, 1e9))));
}

class ProgressReader final : public ByteReader {
 public:
  ProgressReader(std::unique_ptr<ByteReader> source, std::unique_ptr<ProgressBar> bar)
      : source_(std::move(source)), bar_(std::move(bar)) {}
  IoResult Read(std::span<char> buffer) override {
    IoResult result = source_->Read(buffer);
    bar_->Add(static_cast<std::int64_t>(result.bytes));
    return result;
  }
  std::optional<std::int64_t> Length() const override { return source_->Length(); }
  IoStatus Close() override {
    bar_->Finish();
    return source_->Close();
  }
  int PlainFile() const override { return source_->PlainFile(); }
  void Sent(std::size_t bytes) override {
    source_->Sent(bytes);
    bar_->Add(static_cast<std::int64_t>(bytes));
  }

 private:
  std::unique_ptr<ByteReader> source_;
  std::unique_ptr<ProgressBar> bar_;
};

class ProgressWriter final : public ByteWriter {
 public:
  ProgressWriter(std::unique_ptr<ByteWriter> sink, std::unique_ptr<ProgressBar> bar)
      : sink_(std::move(sink)), bar_(std::move(bar)) {}
  IoStatus Write(std::span<const char> data) override {
    IoStatus status = sink_->Write(data);
    if (status.ok()) bar_->Add(static_cast<std::int64_t>(data.size()));
    return status;
  }
  IoStatus Close() override {
    bar_->Finish();
    return sink_->Close();
  }

 private:
  std::unique_ptr<ByteWriter> sink_;
  std::unique_ptr<ProgressBar> bar_;
};

}  // namespace

// start_ is read from now_, which works because the class declares now_ before start_ and members
// are initialized in declaration order. An empty `now` would throw here.
ProgressBar::ProgressBar(std::int64_t total, std::string prefix, std::string suffix, Sink sink,
                         std::function<SteadyClock::time_point()> now)
    : total_(total),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      sink_(sink ? std::move(sink) : Sink(ToStandardError)),
      now_(std::move(now)),
      start_(now_()) {}

void ProgressBar::Add(std::int64_t bytes) {
  if (finished_ || bytes <= 0) return;
  done_ += bytes;
  SteadyClock::time_point at = now_();
  // The first addition draws at once; those that follow within 150 ms only raise done_, and the
  // next draw shows them.
  if (!drawn_ || at - last_draw_ >= kRedrawInterval) Draw(at);
}

void ProgressBar::Finish() {
  if (finished_) return;
  Draw(now_());
  sink_("\n");
  finished_ = true;
}

void ProgressBar::Draw(SteadyClock::time_point at) {
  // The speed is the average since construction, not a recent rate, and it stays 0 while no time
  // has passed, which avoids a division by zero.
  double seconds = std::chrono::duration<double>(at - start_).count();
  double speed = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  sink_("\r" + Render(done_, total_, speed, prefix_, suffix_));
  last_draw_ = at;
  drawn_ = true;
}

std::string ProgressBar::Render(std::int64_t done, std::int64_t total, double bytes_per_second,
                                const std::string& prefix, const std::string& suffix) {
  // The clamp keeps the bar within its width when more bytes arrive than the total promised. With
  // an unknown total the bar is empty until the first byte and full afterwards.
  double fraction = total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                              : (done > 0 ? 1.0 : 0.0);
  // The cast truncates: 30% of 28 cells is 8.4, so 8 "=" are followed by ">", and the resize pads
  // with spaces to 28. A full bar has no room for the ">".
  int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < kBarWidth) bar += filled > 0 ? ">" : " ";
  bar.resize(kBarWidth, ' ');
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  std::string line = prefix.empty() ? "" : prefix + " ";
  line += FormatBytes(static_cast<double>(done)) + " / " +
          (total > 0 ? FormatBytes(static_cast<double>(total)) : std::string("?")) + " [" + bar + "] " +
          percent + " " + FormatBytes(bytes_per_second) + "/s ETA " +
          RemainingTime(done, total, bytes_per_second);
  if (!suffix.empty()) line += " " + suffix;
  return line;
}

std::string ProgressBar::FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  // Each step divides by 1024, so 1536 becomes 1.5 KiB; the bound on `unit` makes anything larger
  // stay in PiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::unique_ptr<ByteReader> WithProgress(std::unique_ptr<ByteReader> source,
                                         std::unique_ptr<ProgressBar> bar) {
  return std::make_unique<ProgressReader>(std::move(source), std::move(bar));
}

std::unique_ptr<ByteWriter> WithProgress(std::unique_ptr<ByteWriter> sink, std::unique_ptr<ProgressBar> bar) {
  return std::make_unique<ProgressWriter>(std::move(sink), std::move(bar));
}

}  // namespace ombrix::remote

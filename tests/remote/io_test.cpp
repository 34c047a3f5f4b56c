// The byte streams of the transfer chain: counting, the copy loop, the progress bar and
// local files.
#include <gtest/gtest.h>

#include <atomic>

#include "core/rate_counter.h"
#include "remote/io/copy.h"
#include "remote/io/counting.h"
#include "remote/io/local_file.h"
#include "remote/io/progress_bar.h"
#include "support/temp_dir.h"

namespace ombrix::remote {
namespace {

// A source of `size` bytes that records the largest buffer it was asked to fill.
class PatternReader final : public ByteReader {
 public:
  explicit PatternReader(std::int64_t size) : left_(size) {}
  IoResult Read(std::span<char> buffer) override {
    largest = std::max(largest, buffer.size());
    auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buffer.size())));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('0' + (i % 10));
    left_ -= static_cast<std::int64_t>(n);
    ++reads;
    return {n, {}};
  }
  IoStatus Close() override {
    closed = true;
    return {};
  }
  std::size_t largest = 0;
  int reads = 0;
  bool closed = false;

 private:
  std::int64_t left_;
};

class StringWriter final : public ByteWriter {
 public:
  IoStatus Write(std::span<const char> data) override {
    if (fail) return {"sink full"};
    text.append(data.data(), data.size());
    return {};
  }
  IoStatus Close() override {
    closed = true;
    return {};
  }
  std::string text;
  bool fail = false;
  bool closed = false;
};

TEST(RemoteIo, CopyMovesEverythingThroughOneFixedBuffer) {
  PatternReader source(1'000'000);
  StringWriter sink;
  CopyResult result = Copy(sink, source);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.bytes, 1'000'000);
  EXPECT_EQ(sink.text.size(), 1'000'000u);
  EXPECT_EQ(source.largest, kCopyBlockSize);
  EXPECT_FALSE(source.closed);  // the caller closes

  StringWriter refusing;
  refusing.fail = true;
  PatternReader again(10);
  EXPECT_EQ(Copy(refusing, again).error, "sink full");
}

TEST(RemoteIo, CopyAsksForAnInterruptionBeforeEveryBlock) {
  PatternReader source(10 * kCopyBlockSize);
  StringWriter sink;
  int asked = 0;
  CopyResult result = Copy(
      sink, source, [&]() -> std::string { return ++asked == 3 ? "interrupted by job-halt signal" : ""; });
  EXPECT_EQ(result.error, "interrupted by job-halt signal");
  EXPECT_EQ(result.bytes, static_cast<std::int64_t>(2 * kCopyBlockSize));
  EXPECT_EQ(source.reads, 2);
}

TEST(RemoteIo, CountingStreamsFeedTheRateCounterAndPassBytesUnchanged) {
  RateCounter rate;
  auto source = std::make_unique<PatternReader>(300'000);
  PatternReader& raw = *source;
  CountingReader reader(std::move(source), rate);
  auto sink = std::make_unique<StringWriter>();
  StringWriter& out = *sink;
  CountingWriter writer(std::move(sink), rate);
  EXPECT_TRUE(Copy(writer, reader).ok());
  EXPECT_EQ(reader.total(), 300'000);
  EXPECT_EQ(writer.total(), 300'000);
  EXPECT_EQ(rate.Total(), 600'000);
  EXPECT_EQ(out.text.substr(0, 12), "012345678901");
  EXPECT_TRUE(reader.Close().ok());
  EXPECT_TRUE(writer.Close().ok());
  EXPECT_TRUE(raw.closed);
  EXPECT_TRUE(out.closed);
}

TEST(RemoteIo, ProgressBarRendersEveryPart) {
  std::string line = ProgressBar::Render(3 * 1024 * 1024, 12 * 1024 * 1024, 1024 * 1024, "GET", "report.csv");
  EXPECT_EQ(line, "GET 3.0 MiB / 12.0 MiB [=======>                    ]  25% 1.0 MiB/s ETA 9s report.csv");
  EXPECT_NE(ProgressBar::Render(10, 10, 0, "", "").find("100% 0 B/s ETA 0s"), std::string::npos);
  EXPECT_NE(ProgressBar::Render(5, 0, 0, "PUT", "").find("/ ? ["), std::string::npos);
  EXPECT_EQ(ProgressBar::FormatBytes(512), "512 B");
  EXPECT_EQ(ProgressBar::FormatBytes(1536), "1.5 KiB");
}

TEST(RemoteIo, ProgressBarRedrawsAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  ProgressBar::SteadyClock::time_point now{};
  std::vector<std::string> drawn;
  ProgressBar bar(
      1000, "GET", "f", [&](std::string_view s) { drawn.emplace_back(s); }, [&] { return now; });
  bar.Add(100);  // the first draw
  for (int i = 0; i < 5; ++i) {
    now += 10ms;
    bar.Add(10);
  }
  EXPECT_EQ(drawn.size(), 1u);
  now += ProgressBar::kRedrawInterval;
  bar.Add(10);
  EXPECT_EQ(drawn.size(), 2u);
  bar.Finish();
  bar.Finish();
  ASSERT_EQ(drawn.size(), 4u);  // the final state and the end of the line
  EXPECT_EQ(drawn[0].front(), '\r');
  EXPECT_NE(drawn[2].find(" 16%"), std::string::npos) << drawn[2];
  EXPECT_EQ(drawn[3], "\n");
}

TEST(RemoteIo, LocalFilesReportTheirPathInErrors) {
  testing::TempDir dir;
  std::string path = (dir.path() / "a.bin").string();
  Opened<ByteWriter> writer = CreateLocalWriter(path);
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(writer.stream->Write(std::string_view("abc")).ok());
  EXPECT_TRUE(writer.stream->Close().ok());
  EXPECT_TRUE(writer.stream->Close().ok());  // twice is harmless
  EXPECT_FALSE(writer.stream->Write(std::string_view("x")).ok());

  Opened<ByteReader> reader = OpenLocalReader(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.stream->Length(), 3);
  char buffer[8];
  EXPECT_EQ(reader.stream->Read(buffer).bytes, 3u);
  EXPECT_EQ(reader.stream->Read(buffer).bytes, 0u);

  EXPECT_EQ(OpenLocalReader(path + ".none").error, "open " + path + ".none: No such file or directory");
  EXPECT_EQ(OpenLocalReader(dir.path().string()).error, "read " + dir.path().string() + ": Is a directory");
  EXPECT_EQ(CreateLocalWriter(path + "/x").error, "open " + path + "/x: Not a directory");
}

}  // namespace
}  // namespace ombrix::remote

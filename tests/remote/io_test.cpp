// The byte streams of the transfer chain: counting, the copy loop, the progress bar and
// local files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>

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
    // Taken before clamping to what is left, so it shows the space offered, not the bytes
    // returned.
    largest = std::max(largest, buffer.size());
    auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buffer.size())));
    // The digits restart at '0' on every call, so the text depends on where the reads split.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('0' + (i % 10));
    left_ -= static_cast<std::int64_t>(n);
    ++reads;
    // Once `left_` is 0 this returns zero bytes without an error, which marks the end; that call
    // counts in `reads` too.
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
    // Refuses before appending, so a failed write leaves `text` as it was.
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
  // The third check answers with a reason, so exactly two blocks have gone through by then and the
  // reason becomes the copy's error.
  CopyResult result = Copy(
      sink, source, [&]() -> std::string { return ++asked == 3 ? "interrupted by job-halt signal" : ""; });
  EXPECT_EQ(result.error, "interrupted by job-halt signal");
  EXPECT_EQ(result.bytes, static_cast<std::int64_t>(2 * kCopyBlockSize));
  // Two reads, not three, show that the check comes before the read, so no block is taken from the
  // source and then dropped.
  EXPECT_EQ(source.reads, 2);
}

// Sends from the file itself for its first `straight` calls (as sendfile does: from the
// file's offset, moving it), then can no more, as a writer that falls back would.
class FileSendingWriter final : public ByteWriter {
 public:
  explicit FileSendingWriter(int straight) : straight_(straight) {}
  IoStatus Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return {};
  }
  std::optional<IoResult> SendFile(int fd, std::size_t max) override {
    // An empty optional means "cannot send, use the buffered loop", unlike a result of zero bytes,
    // which means the file has ended. A refused call is not counted.
    if (sent_calls == straight_) return std::nullopt;
    ++sent_calls;
    std::string block(max, '\0');
    // Reading moves the descriptor's own offset, so a later buffered read goes on after the last
    // byte sent.
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) return IoResult{0, "read failed"};
    text.append(block.data(), static_cast<std::size_t>(n));
    return IoResult{static_cast<std::size_t>(n), {}};
  }
  std::string text;
  int sent_calls = 0;

 private:
  int straight_;
};

TEST(RemoteIo, AFileGoesStraightToAWriterThatSendsFilesAndEveryCountStillAddsUp) {
  testing::TempDir dir;
  std::string path = (dir.path() / "source.bin").string();
  std::string content;
  // The values repeat every 251 bytes, so a block that is lost, doubled or out of place shows up
  // in the comparison unless it shifts the data by a multiple of 251.
  for (std::size_t i = 0; i < 2 * kSendFileBlockSize + 7; ++i) content += static_cast<char>(i * 7 % 251);
  {
    // The inner scope closes the stream, which flushes the content before the file is opened for
    // reading.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  struct Case {
    int straight;         // calls the writer sends from the file before it falls back
    int interrupt_at;     // the interruption check that stops the copy, 0 for none
    std::int64_t copied;  // bytes the copy reports
    int sent_calls;
  };
  // The content is two full blocks and 7 bytes, so the first case sends block, block, 7 and then 0
  // bytes: four calls. In the last case the second check stops the copy after one block.
  const Case cases[] = {
      {1000, 0, static_cast<std::int64_t>(content.size()), 4},  // three blocks and the end
      {1, 0, static_cast<std::int64_t>(content.size()), 1},     // then the buffered loop, from the offset
      {0, 0, static_cast<std::int64_t>(content.size()), 0},
      {1000, 2, static_cast<std::int64_t>(kSendFileBlockSize), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.straight);
    RateCounter rate;
    Opened<ByteReader> opened = OpenLocalReader(path);
    ASSERT_TRUE(opened.ok()) << opened.error;
    CountingReader reader(std::move(opened.stream), rate);
    FileSendingWriter sink(c.straight);
    int asked = 0;
    // `asked` is already 1 at the first comparison, so an `interrupt_at` of 0 never matches.
    CopyResult result =
        Copy(sink, reader, [&]() -> std::string { return ++asked == c.interrupt_at ? "halted" : ""; });
    EXPECT_EQ(result.error, c.interrupt_at ? "halted" : "");
    EXPECT_EQ(result.bytes, c.copied);
    // Bytes sent from the descriptor do not pass through the reader's `Read`, yet its total and
    // the rate must include them.
    EXPECT_EQ(reader.total(), c.copied);
    EXPECT_EQ(rate.Total(), c.copied);
    EXPECT_EQ(sink.sent_calls, c.sent_calls);
    // A plain truth check keeps a mismatch from printing both whole contents.
    EXPECT_TRUE(sink.text == content.substr(0, static_cast<std::size_t>(c.copied)));
  }
}

TEST(RemoteIo, CountingStreamsFeedTheRateCounterAndPassBytesUnchanged) {
  RateCounter rate;
  auto source = std::make_unique<PatternReader>(300'000);
  // Moving the pointer leaves the object where it is, so this reference stays valid as long as
  // `reader` owns it.
  PatternReader& raw = *source;
  CountingReader reader(std::move(source), rate);
  auto sink = std::make_unique<StringWriter>();
  StringWriter& out = *sink;
  CountingWriter writer(std::move(sink), rate);
  EXPECT_TRUE(Copy(writer, reader).ok());
  EXPECT_EQ(reader.total(), 300'000);
  EXPECT_EQ(writer.total(), 300'000);
  // Both streams feed the same counter, so each byte counts once when read and once when written.
  EXPECT_EQ(rate.Total(), 600'000);
  EXPECT_EQ(out.text.substr(0, 12), "012345678901");
  EXPECT_TRUE(reader.Close().ok());
  EXPECT_TRUE(writer.Close().ok());
  EXPECT_TRUE(raw.closed);
  EXPECT_TRUE(out.closed);
}

TEST(RemoteIo, ProgressBarRendersEveryPart) {
  std::string line = ProgressBar::Render(3 * 1024 * 1024, 12 * 1024 * 1024, 1024 * 1024, "GET", "report.csv");
  // 3 of 12 MiB is 25%, and the 9 MiB left at 1 MiB/s give the 9 seconds.
  EXPECT_EQ(line, "GET 3.0 MiB / 12.0 MiB [=======>                    ]  25% 1.0 MiB/s ETA 9s report.csv");
  // A finished transfer shows 0 seconds even at rate 0, where dividing by the rate would have no
  // answer.
  EXPECT_NE(ProgressBar::Render(10, 10, 0, "", "").find("100% 0 B/s ETA 0s"), std::string::npos);
  // A total of 0 is shown as unknown.
  EXPECT_NE(ProgressBar::Render(5, 0, 0, "PUT", "").find("/ ? ["), std::string::npos);
  EXPECT_EQ(ProgressBar::FormatBytes(512), "512 B");
  EXPECT_EQ(ProgressBar::FormatBytes(1536), "1.5 KiB");
}

TEST(RemoteIo, ProgressBarRedrawsAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  // The bar reads this variable as its clock, so time moves only when the test moves it.
  ProgressBar::SteadyClock::time_point now{};
  std::vector<std::string> drawn;
  ProgressBar bar(
      1000, "GET", "f", [&](std::string_view s) { drawn.emplace_back(s); }, [&] { return now; });
  bar.Add(100);  // the first draw
  // These adds draw nothing, but their 50 bytes still count towards the next draw.
  for (int i = 0; i < 5; ++i) {
    now += 10ms;
    bar.Add(10);
  }
  EXPECT_EQ(drawn.size(), 1u);
  now += ProgressBar::kRedrawInterval;
  bar.Add(10);
  EXPECT_EQ(drawn.size(), 2u);
  bar.Finish();
  // The second call must draw nothing, or the count below would exceed four.
  bar.Finish();
  ASSERT_EQ(drawn.size(), 4u);  // the final state and the end of the line
  EXPECT_EQ(drawn[0].front(), '\r');
  // 100 + 5 * 10 + 10 = 160 of 1000 bytes.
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
  // A read into a larger buffer returns just the 3 bytes there are; the next returns 0 for the
  // end.
  EXPECT_EQ(reader.stream->Read(buffer).bytes, 3u);
  EXPECT_EQ(reader.stream->Read(buffer).bytes, 0u);

  EXPECT_EQ(OpenLocalReader(path + ".none").error, "open " + path + ".none: No such file or directory");
  // POSIX lets a directory be opened read-only and fails on the read, hence the "read" prefix,
  // though the error already comes from `OpenLocalReader`.
  EXPECT_EQ(OpenLocalReader(dir.path().string()).error, "read " + dir.path().string() + ": Is a directory");
  // `path` is a regular file, so it cannot serve as a parent folder.
  EXPECT_EQ(CreateLocalWriter(path + "/x").error, "open " + path + "/x: Not a directory");
}

}  // namespace
}  // namespace ombrix::remote

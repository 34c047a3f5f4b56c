// One program log written by several threads at once, across a rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_file.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> LinesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JsonLineLog, ABurstFromSeveralThreadsRotatesOnceAndKeepsEveryLineWhole) {
  // 4 threads × 1536 records of about 1 KiB: 6 MiB, one rotation at 5 MiB.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1536;
  testing::TempDir dir;
  const fs::path file = dir.path() / "logs" / "ombrix" / "log.json";
  {
    JsonLineLog log(file, LogLevel::Info);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        // Each thread's payload is its own letter, so that bytes of two records mixed
        // into one line would show.
        const std::string payload(1000, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) log.Info({{"thread", t}, {"seq", i}, {"p", payload}});
      });
    }
    for (std::thread& w : writers) w.join();
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  const fs::path backup = files[0];
  EXPECT_EQ(files[1], file);
  EXPECT_TRUE(backup.filename().string().starts_with("log-")) << backup;
  EXPECT_LE(fs::file_size(backup), 5u * 1024 * 1024);
  EXPECT_GT(fs::file_size(file), 0u);

  // The moved-aside file holds the older lines: read in file order, each thread's
  // sequence numbers follow one another without gap or repetition.
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (const fs::path& f : {backup, file}) {
    for (const std::string& line : LinesOf(f)) {
      ++lines;
      Json record = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(record.is_discarded()) << f.filename() << " line " << lines << ": " << line.substr(0, 80);
      ASSERT_EQ(record.size(), 5u) << line.substr(0, 80);
      EXPECT_EQ(record.value("level", ""), "info");
      ASSERT_TRUE(record["time"].is_number_integer());
      int t = record.value("thread", -1);
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
      ASSERT_EQ(record.value("seq", -1), next[t]) << "thread " << t;
      ++next[t];
      ASSERT_EQ(record.value("p", ""), std::string(1000, static_cast<char>('a' + t)));
    }
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

}  // namespace
}  // namespace ombrix

/*
 * Checks the state that jobs share within the process, and the log file written for a job. The job
 * registry is tested for atomic updates and for agreement between its selection of unfinished jobs
 * and a full scan. Halt signals are stored by job ID and wake their listeners, and a process-wide
 * shutdown answers the same query for every job.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "core/job_log_file.h"
#include "core/process_state.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

TEST(JobRegistry, UpdatesOfOneRecordNeverLoseEachOther) {
  JobRegistry jobs;
  JobInfoObj job;
  job.JobID = "j1";
  jobs.Set(job);
  auto add = [&] {
    // The increment reads and then writes, so the total of 2000 holds only if Update runs the
    // whole callback without letting the other thread in between.
    for (int i = 0; i < 1000; ++i) jobs.Update("j1", [](JobInfoObj& j) { j.BytesDown += 1; });
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(jobs.Get("j1")->BytesDown, 2000);
  // For an unknown ID the callback must not run at all, which FAIL would reveal, and Update
  // returns false.
  EXPECT_FALSE(jobs.Update("missing", [](JobInfoObj&) { FAIL(); }));
  jobs.Remove("j1");
  EXPECT_EQ(jobs.Size(), 0u);
}

TEST(JobRegistry, TheNotEndedSelectionFollowsEveryKindOfChange) {
  JobRegistry jobs;
  const int statuses[] = {0, 1, 2, 100, 200, 201, 202};
  auto ids = [](const std::vector<JobInfoObj>& list) {
    std::vector<std::string> out;
    for (const JobInfoObj& job : list) out.push_back(job.JobID);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The fixed seed repeats the same sequence in each run, so a failing step can be reproduced.
  // With only 40 IDs over 3000 steps, records are often replaced, removed and created again.
  std::mt19937 random(7);
  for (int step = 0; step < 3000; ++step) {
    std::string id = "j" + std::to_string(random() % 40);
    int status = statuses[random() % std::size(statuses)];
    switch (random() % 4) {
      case 0:
      case 1:
        jobs.Update(id, [&](JobInfoObj& job) { job.Status = status; });
        break;
      case 2: {
        JobInfoObj job;
        job.JobID = id;
        job.Status = status;
        jobs.Set(job);  // inserts or replaces
        break;
      }
      default:
        jobs.Remove(id);
    }
    if (step % 50 != 0) continue;
    auto all = [](const JobInfoObj&) { return true; };
    // The full scan with IsFinal serves as the reference. Both lists are sorted by ids, so the
    // order of selection does not matter.
    ASSERT_EQ(ids(jobs.SelectNotEnded(all)),
              ids(jobs.Select([](const JobInfoObj& j) { return !IsFinal(j.Status); })))
        << "after step " << step;
    EXPECT_EQ(jobs.SelectNotEnded(all).size(), static_cast<std::size_t>(jobs.NotEnded()));
  }
}

TEST(HaltSignals, WakeListenersAtOnceAndFeedTheHaltQuery) {
  ProcessState state;
  std::atomic<int> woken{0};
  {
    auto handle = state.halts.Listen("job", [&] { ++woken; });
    // Adds 100 rather than 1, so a count of exactly 1 proves that only the listener for "job" was
    // called.
    auto other = state.halts.Listen("other", [&] { woken += 100; });
    EXPECT_FALSE(state.HaltRequested("job"));
    state.halts.Store("job");
    // Read without waiting: Store has to call the listener before it returns.
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(state.HaltRequested("job"));
  }
  state.halts.Store("job");  // the listener is gone
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(state.halts.LoadAndDelete("job"));
  EXPECT_FALSE(state.halts.Load("job"));

  auto on_shutdown = state.shutdown.Listen([&] { ++woken; });
  state.shutdown.Set();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(state.HaltRequested("anything"));
}

TEST(JobLogFile, NamesAreUniqueAndHoldTheRecord) {
  testing::TempDir dir;
  JobInfoObj a, b;
  a.JobID = "AAAAAAAAAAAAAAAAAAAAAA";
  b.JobID = "BBBBBBBBBBBBBBBBBBBBBB";
  auto fa = SaveJobLog(a, dir.path() / "logs" / "jobs");
  auto fb = SaveJobLog(b, dir.path() / "logs" / "jobs");
  ASSERT_FALSE(fa.empty());
  ASSERT_FALSE(fb.empty());
  EXPECT_NE(fa, fb);
  EXPECT_TRUE(std::regex_match(fa.filename().string(),
                               std::regex(R"(\d{8}T\d{6}\.\d{9}\.AAAAAAAAAAAAAAAAAAAAAA\.json)")));
  EXPECT_NE(testing::ReadFile(fa).find("\"jobID\": \"AAAAAAAAAAAAAAAAAAAAAA\""), std::string::npos);
  // A folder that cannot be created is silently skipped.
  testing::TempDir blocker;
  // A regular file cannot be the parent of a folder, so creating "jobs" beneath it must fail.
  auto file = blocker.Write("file", "x");
  EXPECT_TRUE(SaveJobLog(a, file / "jobs").empty());
}

}  // namespace
}  // namespace ombrix

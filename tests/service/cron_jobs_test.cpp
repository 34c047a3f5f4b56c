/*
 * Tests the path from a cron entry to a finished job: CronJobs checks an activation, the job board
 * records it as queued, and the worker pool runs it. Some tests call Run directly to avoid waiting
 * for a schedule; another starts the real scheduler with a one-second entry. Results are read from
 * the job registry, which pool threads update meanwhile, so the tests poll with WaitFor before
 * they look at a job's outcome.
 */
#include "service/cron_jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/engine.h"
#include "support/temp_dir.h"

namespace ombrix::service {
namespace {

using namespace std::chrono_literals;

class CronJobsTest : public ::testing::Test {
 protected:
  CronJobsTest()
      : store(ConfigDir{dir.path()}, Sha256("key")),
        env(std::make_shared<script::JobEnvironment>(
            script::JobEnvironment{.process = process, .log = log, .config = ConfigDir{dir.path()}})) {}

  // Works on a snapshot, so the returned records do not change as jobs progress; call it again for
  // the current state. The name is the path for a FILE job and the script ID for a stored one.
  std::vector<JobInfoObj> Jobs(const std::string& name) {
    std::vector<JobInfoObj> out;
    for (auto& j : process.jobs.Snapshot()) {
      if (j.JobName == name) out.push_back(j);
    }
    return out;
  }
  bool WaitFor(const std::function<bool()>& done) {
    // Up to 1000 pauses of 10 ms, so about ten seconds at most. The condition is tested once more
    // at the end to give the result.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  // The order matters: store and env are initialised from dir, process and log, so these three
  // must be declared before them.
  testing::TempDir dir;
  ProcessState process;
  DiscardingProgramLog log;
  RecordStore store;
  std::shared_ptr<script::JobEnvironment> env;
};

TEST_F(CronJobsTest, ActivationsQueueJobsUnlessTheSameOneIsRunning) {
  auto pool = WorkerPool::New(2, 16);
  LocalJobBoard board(*pool, process, env, pool->ConfiguredRoutines());
  CronJobs cron(store, board);
  std::string file = dir.Write("job.js", "Log(Params('who'))").string();
  CronJob job{"c1", "* * * * *", "FILE", file, "", {{"who", "cron"}}, ""};

  // A running job of the same file blocks the activation; a queued one does not.
  JobInfoObj running;
  running.JobID = "R";
  running.JobName = file;
  running.SetStatus(JobStatus::Running);
  process.jobs.Set(running);
  cron.Run(job);
  // The one record is the hand-made "R"; the activation added none.
  EXPECT_EQ(Jobs(file).size(), 1u);
  process.jobs.Update("R", [](JobInfoObj& j) { j.SetStatus(JobStatus::Queued); });
  cron.Run(job);
  ASSERT_EQ(Jobs(file).size(), 2u);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& j : Jobs(file)) {
      // "R" has the same job name and stays Queued, as no task belongs to it, so the cron job is
      // picked out by RunBy.
      if (j.RunBy == "cron" && j.StatusString == "Done") return true;
    }
    return false;
  }));
  for (auto& j : Jobs(file)) {
    if (j.RunBy != "cron") continue;
    EXPECT_EQ(j.JobType, "FILE");
    EXPECT_TRUE(j.Queued.has_value());
    // The first line comes from the Params lookup and the second is the value that the script
    // logs, which shows that the entry's parameters reached the job.
    EXPECT_EQ(j.LogTail, (std::vector<std::string>{"GET-PARAM who", "cron"}));
  }

  // Missing files, missing scripts and unknown types do nothing.
  std::size_t before = process.jobs.Size();
  cron.Run({"c2", "* * * * *", "FILE", (dir.path() / "gone.js").string(), "", {}, ""});
  // The path exists but is a directory, which is not accepted as a script file.
  cron.Run({"c3", "* * * * *", "FILE", dir.path().string(), "", {}, ""});
  cron.Run({"c4", "* * * * *", "SCRIPT", "", "nope", {}, ""});
  cron.Run({"c5", "* * * * *", "OTHER", file, "", {}, ""});
  EXPECT_EQ(process.jobs.Size(), before);

  ScriptObj script{.ID = "s1", .ScriptCode = "Log('stored ran')"};
  ASSERT_TRUE(store.Save(script).ok());
  cron.Run({"c6", "* * * * *", "SCRIPT", "", "s1", {}, ""});
  ASSERT_TRUE(WaitFor([&] { return !Jobs("s1").empty() && Jobs("s1")[0].StatusString == "Done"; }));
  // A stored script is looked up by its ID when the entry is activated, and its code is what runs.
  EXPECT_EQ(Jobs("s1")[0].LogTail, std::vector<std::string>{"stored ran"});
  pool->Shutdown();
}

TEST_F(CronJobsTest, APoolRefusalMarksTheRecordFailed) {
  auto pool = WorkerPool::New(1, 0);  // refuses every task
  LocalJobBoard board(*pool, process, env, pool->ConfiguredRoutines());
  CronJobs cron(store, board);
  std::string file = dir.Write("job.js", "1").string();
  cron.Run({"c1", "* * * * *", "FILE", file, "", {}, ""});
  auto jobs = Jobs(file);
  ASSERT_EQ(jobs.size(), 1u);
  // The record is created before the pool is asked. When the pool refuses, it stays as Failed with
  // the reason in its tail, so the lost activation remains visible.
  EXPECT_EQ(jobs[0].StatusString, "Failed");
  ASSERT_EQ(jobs[0].LogTail.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the pool's own wording open.
  EXPECT_EQ(jobs[0].LogTail[0].rfind("Job could not be queued: ", 0), 0u);
}

TEST_F(CronJobsTest, StartCronLoadsStoredEntriesThatFireUntilDeleted) {
  auto pool = WorkerPool::New(2, 16);
  std::string file = dir.Write("tick.js", "1").string();
  // A fresh installation has no cron folder: the scheduler starts all the same, and an
  // entry added afterwards fires.
  LocalJobBoard board(*pool, process, env, pool->ConfiguredRoutines());
  CronJobs cron(store, board);
  ASSERT_TRUE(cron.StartCron());
  CronJob every{"", "@every 1s", "FILE", file, "", {}, ""};
  ASSERT_TRUE(store.Save(every).ok());
  // Add and CronDel report success as an empty optional and failure as a text.
  EXPECT_EQ(cron.Add(every), std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !Jobs(file).empty(); }));
  EXPECT_EQ(cron.CronDel("no such id"), "job ID not found");
  EXPECT_EQ(cron.CronDel(every.ID), std::nullopt);
  // Lets jobs that were already under way finish, so that the count taken next is a settled one.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& j : Jobs(file)) {
      if (!IsFinal(j.Status)) return false;
    }
    return true;
  }));
  std::size_t fired = Jobs(file).size();
  // Longer than the one-second period, so an entry that was still scheduled would have fired in
  // this time.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Jobs(file).size(), fired);  // deleted: no more activations
  {
    // CronDel took the entry out of the scheduler but not out of the store, so a second instance
    // can still load it.
    CronJobs loaded(store, board);  // the stored entry is loaded at start and fires
    ASSERT_TRUE(loaded.StartCron());
    ASSERT_TRUE(WaitFor([&] { return Jobs(file).size() > fired; }));
  }

  // Minutes run from 0 to 59, so 61 cannot be parsed. A single stored entry like this makes
  // StartCron fail as a whole.
  CronJob bad{"", "61 * * * *", "FILE", file, "", {}, ""};
  ASSERT_TRUE(store.Save(bad).ok());
  CronJobs refused(store, board);
  EXPECT_FALSE(refused.StartCron());
  EXPECT_TRUE(cron.Add(bad).has_value());
  pool->Shutdown();
}

}  // namespace
// RemoveEntry takes exactly the entry it names: another entry of the same cron ID (as a
// roll-back of a failed creation meets it) stays, and CronDel still finds it.
TEST_F(CronJobsTest, RemoveEntryLeavesOtherEntriesOfTheSameId) {
  auto pool = WorkerPool::New(1, 16);
  LocalJobBoard board(*pool, process, env, pool->ConfiguredRoutines());
  CronJobs cron(store, board);
  // Due once a year, at midnight on 1 January, and the scheduler is not started here, so the
  // missing file plays no part.
  CronJob job{"same", "0 0 1 1 *", "FILE", "/nowhere.js", "", {}, ""};
  auto first = cron.AddEntry(job);
  auto second = cron.AddEntry(job);
  ASSERT_TRUE(first.ok() && second.ok());
  // Entries are told apart by their own handle, since the cron ID "same" is shared by both.
  EXPECT_NE(first.value(), second.value());
  EXPECT_TRUE(cron.RemoveEntry(second.value()));
  // The handle is used up by the first removal, and a second attempt reports false without
  // touching the remaining entry.
  EXPECT_FALSE(cron.RemoveEntry(second.value()));
  EXPECT_EQ(cron.CronDel("same"), std::nullopt);  // the first entry was still there
  EXPECT_EQ(cron.CronDel("same"), "job ID not found");
  EXPECT_FALSE(cron.AddEntry(CronJob{"bad", "61 * * * *", "FILE", "", "", {}, ""}).ok());
  pool->Shutdown();
}

}  // namespace ombrix::service

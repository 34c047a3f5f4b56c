/*
 * Runs whole jobs through FileRunner and ScriptRunner and checks what they leave behind: the
 * record in the job registry, the structured log records and the job log files. The fixture owns
 * the process state and the log that each environment refers to, so a test can halt or alter a job
 * from its own thread while the script runs on another. The last part compares the shared syntax
 * checker with fresh interpreters under concurrent use.
 */
#include "script/job_runner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/job_log_file.h"
#include "script/syntax_check.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace ombrix::script {
namespace {

using namespace std::chrono_literals;

// Keeps log records in memory. The mutex is needed because jobs write from their own thread while
// the test thread may read or clear.
class RecordingLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson& fields) override {
    std::lock_guard lock(mutex_);
    records_.push_back(fields);
  }
  std::vector<OrderedJson> records() {
    // Returns a copy made under the lock, so callers can walk it while a job goes on writing.
    std::lock_guard lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // "METHOD status message" per record.
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    // Iterates over the copy from records(), so the lock is not held while the strings are built.
    for (const auto& r : records()) {
      out.push_back(r["method"].get<std::string>() + " " + std::to_string(r["status"].get<int>()) + " " +
                    r["message"].get<std::string>());
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<OrderedJson> records_;
};

class JobRunnerTest : public ::testing::Test {
 protected:
  // Builds a new environment per call around the same process and log, so results of separate runs
  // add up in one registry. The config folder lies below the temporary directory, which keeps job
  // logs apart from the script files.
  JobEnvironment Env() {
    return JobEnvironment{.process = process,
                          .log = log,
                          .config = ConfigDir{dir.path() / "cfg"},
                          .export_key = Sha256("export")};
  }
  std::vector<std::filesystem::path> JobLogs() {
    std::vector<std::filesystem::path> out;
    // Iterating a directory that does not exist would throw, and before the first job has written
    // a log there may be none.
    if (!std::filesystem::exists(Env().config.JobLogs())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Env().config.JobLogs())) out.push_back(e.path());
    return out;
  }
  JobInfoObj RunFile(const std::string& source, const std::string& name = "job.js") {
    // The job ID is fixed, so a second call in one test meets the record of the first. Remove that
    // record in between when a run has to start afresh.
    FileRunner task{dir.Write(name, source).string(), {}, "FILEJOB"};
    testing::OnJobThread([&] { task.Run(Env()); });
    return *process.jobs.Get("FILEJOB");
  }

  // Declared first and therefore destroyed last: the directory outlives the state and log declared
  // after it.
  testing::TempDir dir;
  ProcessState process;
  RecordingLog log;
};

TEST_F(JobRunnerTest, FileJobRunsToDoneWithOrderedLogRecords) {
  // The second line is logged from a timer 30 ms later, so finding it in the tail shows that the
  // job waits for pending timers before it becomes Done.
  JobInfoObj job = RunFile("Log('one'); setTimeout(function () { Log('two'); }, 30);");
  EXPECT_EQ(job.StatusString, "Done");
  EXPECT_EQ(job.JobType, "FILE");
  EXPECT_EQ(job.RunBy, "unknown");
  EXPECT_EQ(job.LogTail, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(job.Started && job.Stopped);
  EXPECT_EQ(log.Summary(), (std::vector<std::string>{"ENTRYPOINT-JOB 200 Script loaded and ready to run",
                                                     "EXITPOINT-JOB 200 Script successfully run"}));
  std::vector<std::string> keys;
  OrderedJson first = log.records().front();
  for (const auto& item : first.items()) keys.push_back(item.key());
  // Key order is part of the record's format, hence the comparison as a list and not as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"jobID", "method", "jobType", "scriptFile", "status", "latency",
                                            "latency_human", "message"}));
  ASSERT_EQ(JobLogs().size(), 1u);
  // The job log file holds the final status, so it must be written after the job has been
  // finalised.
  EXPECT_NE(testing::ReadFile(JobLogs()[0]).find("\"jobStatusString\": \"Done\""), std::string::npos);
}

TEST_F(JobRunnerTest, FailuresCrashTheJobWithTheirRecords) {
  struct Case {
    std::string source;
    std::vector<std::string> summary;
    std::string stack;
  };
  const std::string loaded = "ENTRYPOINT-JOB 200 Script loaded and ready to run";
  const Case cases[] = {
      {"\n\nthrow new Error(\"a.b\");",
       {loaded, "RECOVERYPOINT-JOB 500 Error: ab at jobjs:3:7"},
       "Error: ab at jobjs:3:7"},
      {"throw \"boom\";", {loaded, "RECOVERYPOINT-JOB 500 boom at jobjs:1:1"}, "boom at jobjs:1:1"},
      {"var = 1;",
       {loaded, "RECOVERYPOINT-JOB 500 SyntaxError: missing variable name at jobjs:1:5"},
       "SyntaxError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The cases share the ID FILEJOB and compare the complete log summary, so the record and the
    // log of the previous case have to go first.
    process.jobs.Remove("FILEJOB");
    log.Clear();
    JobInfoObj job = RunFile(c.source);
    EXPECT_EQ(job.StatusString, "Crashed");
    ASSERT_EQ(job.StackTrace.size(), 1u);
    EXPECT_NE(job.StackTrace[0].find(c.stack), std::string::npos) << job.StackTrace[0];
    EXPECT_EQ(job.LogTail.back(), "## CRASH - SEE STACK TRACE ##");
    EXPECT_EQ(log.Summary(), c.summary);
  }

  FileRunner missing{"\"\"" + (dir.path() / "nope.js").string() + "\"", {}, "MISSING"};
  testing::OnJobThread([&] { missing.Run(Env()); });
  EXPECT_EQ(process.jobs.Get("MISSING")->StatusString, "Crashed");
  auto summary = log.Summary();
  // The log was not cleared after the loop and still starts with the last case's records, so the
  // check looks at the final two entries.
  EXPECT_EQ(summary[summary.size() - 2], "ENTRYPOINT-JOB 404 Script file not found");
  EXPECT_NE(summary.back().find("RECOVERYPOINT-JOB 500 open "), std::string::npos);
}

TEST_F(JobRunnerTest, HaltThroughTheRegistryEndsTheJobHaltedQuickly) {
  std::string file = dir.Write("spin.js", "while (true) {}").string();
  FileRunner task{file, {}, "SPIN"};
  std::thread job([&] { task.Run(Env()); });
  while (!process.jobs.Get("SPIN") || process.jobs.Get("SPIN")->Status != 2) std::this_thread::sleep_for(5ms);
  // Gives the script time to enter its loop, so that the halt has to interrupt running code and
  // not just the start-up.
  std::this_thread::sleep_for(50ms);
  auto asked = std::chrono::steady_clock::now();
  // Halt requests are keyed by job ID. The loop has no end of its own, so the join below returns
  // only if the request reaches the script.
  process.halts.Store("SPIN");
  job.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);  // within one watcher period
  JobInfoObj rec = *process.jobs.Get("SPIN");
  EXPECT_EQ(rec.StatusString, "Halted");
  // A halt is told apart from a crash by the empty stack trace and by status 410 in the log
  // instead of 500.
  EXPECT_TRUE(rec.StackTrace.empty());
  EXPECT_EQ(log.records().back()["status"], 410);
  EXPECT_EQ(JobLogs().size(), 1u);
}

TEST_F(JobRunnerTest, ShutdownHaltsAndAHaltAtTheEndStillCounts) {
  process.halts.Store("FILEJOB");  // asked before the job ran: the script is stopped at once
  // Left alone, this script would finish after 50 ms and be Done, so a Halted result proves that
  // the earlier request was honoured.
  EXPECT_EQ(RunFile("var t = Date.now(); while (Date.now() - t < 50) {}").StatusString, "Halted");

  // Shutdown applies to a whole ProcessState, so a separate one is used and the fixture's state
  // stays unaffected.
  ProcessState other;
  other.shutdown.Set();
  JobEnvironment env{.process = other, .log = log, .config = ConfigDir{dir.path()}};
  ScriptRunner task{"stored", "while (true) {}", {}, "SHUT"};
  testing::OnJobThread([&] { task.Run(env); });
  EXPECT_EQ(other.jobs.Get("SHUT")->StatusString, "Halted");
}

TEST_F(JobRunnerTest, QueuedRecordsAreKeptAndFinalStatusesNeverOverwritten) {
  // A record that already exists under the job's ID is continued: who started it survives the run,
  // whereas a job without one gets "unknown".
  JobInfoObj queued;
  queued.JobID = "Q";
  queued.RunBy = "admin";
  queued.RunByDetail = "root";
  queued.SetStatus(JobStatus::Queued);
  process.jobs.Set(queued);
  ScriptRunner ok{"S1", "Log(JobID)", {}, "Q"};
  testing::OnJobThread([&] { ok.Run(Env()); });
  JobInfoObj after = *process.jobs.Get("Q");
  EXPECT_EQ(after.RunBy, "admin");
  EXPECT_EQ(after.RunByDetail, "root");
  EXPECT_EQ(after.StatusString, "Done");
  EXPECT_EQ(log.records().front()["scriptID"], "S1");

  // Someone else finalises the record while the script runs; the crash keeps that status.
  ScriptRunner bad{
      "S2", "var t = Date.now(); while (Date.now() - t < 300) {} throw new Error('late');", {}, "F"};
  std::thread job([&] { bad.Run(Env()); });
  while (!process.jobs.Get("F") || process.jobs.Get("F")->Status != 2) std::this_thread::sleep_for(5ms);
  // The script spins for 300 ms before it throws, which leaves time to set the final status from
  // here first.
  process.jobs.Update("F", [](JobInfoObj& j) { j.SetStatus(JobStatus::Failed); });
  job.join();
  EXPECT_EQ(process.jobs.Get("F")->StatusString, "Failed");
  EXPECT_TRUE(process.jobs.Get("F")->StackTrace.empty());
  // The crash is still logged with 500, although the record keeps Failed and gets no stack trace.
  EXPECT_EQ(log.records().back()["status"], 500);

  ScriptRunner next{"S3", "1 + 1", {}, "N"};
  testing::OnJobThread([&] { next.Run(Env()); });
  // An ordinary run afterwards still ends as Done, and with no record prepared the job name is
  // taken from the script ID.
  EXPECT_EQ(process.jobs.Get("N")->StatusString, "Done");
  EXPECT_EQ(process.jobs.Get("N")->JobName, "S3");
}

TEST_F(JobRunnerTest, AJobOverItsHeapLimitCrashesAndTheNextRunsNormally) {
  JobEnvironment env = Env();
  // 32 << 20 is 33,554,432 bytes. Twenty million array elements would exceed that even at two
  // bytes each (40,000,000), so the loop cannot complete within the limit.
  env.heap_limit_bytes = std::size_t{32} << 20;
  FileRunner hog{
      dir.Write("hog.js", "var a = []; while (a.length < 20e6) a.push(a.length); Log('not stopped');")
          .string(),
      {},
      "HOG"};
  testing::OnJobThread([&] { hog.Run(env); });
  JobInfoObj rec = *process.jobs.Get("HOG");
  EXPECT_EQ(rec.StatusString, "Crashed");
  EXPECT_EQ(rec.StackTrace,
            std::vector<std::string>{"out of memory: the job reached its heap limit of 32 MiB"});
  EXPECT_EQ(log.Summary().back(),
            "RECOVERYPOINT-JOB 500 out of memory: the job reached its heap limit of 32 MiB");

  ScriptRunner next{"S", "Log('fine')", {}, "NEXT"};
  // Uses the same limited environment, so the limit has to count per job: memory used by the
  // previous one must not weigh on this one.
  testing::OnJobThread([&] { next.Run(env); });
  EXPECT_EQ(process.jobs.Get("NEXT")->StatusString, "Done");
}

TEST_F(JobRunnerTest, EncryptedExportsRunOnlyUnderTheRunCommand) {
  // Sealed with the same key that Env() supplies, so the crash below cannot come from a wrong key.
  std::string sealed = Base64Encode(AesGcmSeal(Sha256("export"), "Log('secret ran')"));
  EXPECT_TRUE(IsEncryptedScriptName("/x/job.eombrixjs"));
  // The extension is looked for at the end of the path; a directory that carries it does not
  // count.
  EXPECT_FALSE(IsEncryptedScriptName("/x.eombrixjs/job.js"));
  EXPECT_EQ(RunFile(sealed, "job.eombrixjs").StatusString, "Crashed");  // FileRunner reads plain source
}

}  // namespace
}  // namespace ombrix::script

namespace ombrix::script {
namespace {

// The shared checking interpreter answers exactly as a fresh interpreter per check did,
// also after failed checks and with checks arriving from several threads at once.
TEST(SyntaxCheck, TheSharedCheckerAnswersAsAFreshInterpreter) {
  const std::string sources[] = {"var x = 1;\nLog(x);",   "var = 1;",  "function f( {",
                                 "let a = 1; let a = 2;", "return 5;", ""};
  // The reference answers, one per source at the same index. They are complete before the threads
  // start and are not changed afterwards, so the threads can read them without a lock.
  std::vector<ScriptOutcome> fresh;
  for (const std::string& source : sources) {
    testing::OnJobThread([&] {
      ProcessState process;
      DiscardingProgramLog log;
      fresh.push_back(Interpreter({.job_id = "no-job-id"}, process, log).Check("", source));
    });
  }
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> mismatches;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // The offset t makes the threads start on different sources, so valid and broken ones meet
        // in the shared checker. With six sources, 25 rounds take each thread through all of them
        // at least four times.
        std::size_t i = static_cast<std::size_t>(round + t) % std::size(sources);
        ScriptOutcome shared = CheckSyntax("", sources[i]);
        if (shared.kind != fresh[i].kind || shared.text != fresh[i].text) {
          std::lock_guard lock(mutex);
          mismatches.push_back(sources[i] + " -> " + shared.text + " instead of " + fresh[i].text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // Equality alone would also hold if both sides were wrong in the same way, so a few of the
  // reference answers are pinned to known results.
  EXPECT_EQ(fresh[0].kind, ScriptOutcome::Kind::Ok);
  EXPECT_EQ(fresh[1].kind, ScriptOutcome::Kind::Exception);
  EXPECT_EQ(fresh[3].kind, ScriptOutcome::Kind::Exception);
}

}  // namespace
}  // namespace ombrix::script

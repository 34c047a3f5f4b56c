/*
 * Exercises the library functions that scripts call: parameters, directory sorting, sleeping,
 * secrets and module loading. RunJob does the shared work: it stores a job record, runs the source
 * on a separate thread and hands back what the script reported through "seen", together with the
 * record and the log. The tests then compare those copies, and a callback can act on the live
 * process state while the script is running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "script/binding.h"
#include "script/globals.h"
#include "store/record_store.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace ombrix::script {
namespace {

using namespace std::chrono_literals;

// Has no lock: the job thread writes the records and RunJob reads them after joining that thread.
class CapturingLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson& fields) override { records.push_back(fields); }
  std::vector<OrderedJson> records;
};

// Holds copies of the results, because the process state and the log they come from end with
// RunJob.
struct GlobalsRun {
  ScriptOutcome outcome;
  std::vector<std::string> seen;
  JobInfoObj record;
  std::vector<OrderedJson> log;
};

// Runs `source` as job "job" with the parameters a=1 and empty=""; `during` runs on
// the test thread while the script does.
GlobalsRun RunJob(const std::string& source, const std::function<void(ProcessState&)>& during = {},
                  const RecordStore* records = nullptr, std::vector<std::string> folders = {}) {
  ProcessState process;
  CapturingLog log;
  JobInfoObj record;
  record.JobID = "job";
  // The name "a" occurs twice on purpose: a lookup has to return the first value, "1".
  record.Params = {{"a", "1"}, {"empty", ""}, {"a", "second"}};
  process.jobs.Set(record);
  GlobalsRun r;
  std::thread job([&] {
    Interpreter in({.job_id = "job", .module_folders = std::move(folders), .store = records}, process, log);
    in.Prepare([&](Binder& bind) {
      InstallGlobals(bind);
      // Called on the job thread. The callback keeps a reference to r, so r must outlive the
      // thread, which the join below ensures.
      bind.Function("seen", [&](const std::string& s) { r.seen.push_back(s); });
    });
    r.outcome = in.Run("g.js", source);
  });
  if (during) during(process);
  // Reading r, the record or the log before this join would race with the script.
  job.join();
  r.record = *process.jobs.Get("job");
  r.log = log.records;
  return r;
}

TEST(Params, LookUpTheJobsParametersAndReportTheLookup) {
  GlobalsRun r = RunJob(
      "seen(String(Params('a'))); seen(String(Params('empty'))); seen(String(Params('missing')));"
      "seen(String(Params())); seen(String(Params(null))); seen(String(Params('')));");
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Ok) << r.outcome.text;
  // A parameter with an empty value is reported as undefined, just like a missing one. Passing
  // null gives null back instead.
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"1", "undefined", "undefined", "undefined", "null", "undefined"}));
  EXPECT_EQ(r.record.LogTail,
            (std::vector<std::string>{"GET-PARAM a", "GET-PARAM empty", "GET-PARAM missing"}));
  // Six calls but three records: calls without a name, with null or with an empty name are
  // answered without a lookup and leave nothing in the log or the tail.
  ASSERT_EQ(r.log.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& item : r.log[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jobID", "method", "paramName", "latency", "latency_human",
                                            "status", "message"}));
  EXPECT_EQ(r.log[0]["message"], "parameter found");
  EXPECT_EQ(r.log[1]["status"], 500);
  EXPECT_EQ(r.log[2]["message"], "parameter not found");
}

TEST(SortDir, OrdersListingsInPlaceByNameSizeOrTime) {
  const char* setup =
      "var l = [{Name: 'b.txt', Size: 5, TimeStamp: 30}, {Name: 'A.txt', Size: 9, TimeStamp: 10},"
      "         {Name: 'c.txt', Size: 1, TimeStamp: 20}];"
      "function names() { return l.map(function (e) { return e.Name; }).join(','); }";
  // Leaving out the order sorts ascending, but an explicit undefined sorts descending, so the
  // number of arguments matters. By size 1, 5, 9 the ascending order is c, b, A; by time 30, 20,
  // 10 the descending one is b, c, A. Keys are case-sensitive: "Name" is not recognised and the
  // list keeps its order, though the call still returns true.
  const std::pair<const char*, const char*> cases[] = {
      {"SortDir(l, 'name')", "A.txt,b.txt,c.txt"},
      {"SortDir(l, 'name', undefined)", "c.txt,b.txt,A.txt"},
      {"SortDir(l, 'size', SortAscending)", "c.txt,b.txt,A.txt"},
      {"SortDir(l, 'time', SortDescending)", "b.txt,c.txt,A.txt"},
      {"SortDir(l, 'Name')", "b.txt,A.txt,c.txt"},
      {"SortDir('not a list', 'name')", "b.txt,A.txt,c.txt"},
  };
  for (auto [call, order] : cases) {
    // Each case runs as a new job, so the list starts again as b, A, c and no order carries over
    // from the case before.
    GlobalsRun r = RunJob(std::string(setup) + "seen(String(" + call + ")); seen(names());");
    ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, (std::vector<std::string>{"true", order})) << call;
  }
  EXPECT_EQ(RunJob("seen(String(SortDir(null)))").seen, std::vector<std::string>{"null"});
}

TEST(Sleep, WaitsAndEndsEarlyAfterAHaltRequestOrAtShutdown) {
  auto start = std::chrono::steady_clock::now();
  GlobalsRun r =
      RunJob("seen(String(Sleep(0))); seen(String(Sleep(450))); seen(String(HaltSignalReceived()));");
  // 450 ms is not a whole number of 200 ms slices, so the lower bound also covers the shorter rest
  // at the end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"false", "true", "false"}));

  // A halt of this job and the service's shutdown both end a long Sleep after its
  // current slice, and HaltSignalReceived tells either.
  const std::pair<const char*, std::function<void(ProcessState&)>> stops[] = {
      {"halt", [](ProcessState& p) { p.halts.Store("job"); }},
      {"shutdown", [](ProcessState& p) { p.shutdown.Set(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    std::chrono::steady_clock::duration after_stop{};
    r = RunJob("seen(String(Sleep(60000))); Log('woke'); seen(String(HaltSignalReceived()));",
               [&](ProcessState& p) {
                 // Lets the script get into its Sleep first, so that the requests arrive while it
                 // is waiting.
                 std::this_thread::sleep_for(100ms);
                 p.halts.Store("other job");  // not this job: keeps sleeping
                 // Longer than one slice: had the other job's halt ended the Sleep, "woke" would
                 // be in the tail by the next check.
                 std::this_thread::sleep_for(300ms);
                 EXPECT_TRUE(p.jobs.Get("job")->LogTail.empty());
                 auto asked = std::chrono::steady_clock::now();
                 stop(p);
                 // Polls for the "woke" line. The 5 s bound keeps the test from hanging here for
                 // the full minute if the stop is not noticed.
                 while (p.jobs.Get("job")->LogTail.empty() && std::chrono::steady_clock::now() - asked < 5s) {
                   std::this_thread::sleep_for(5ms);
                 }
                 after_stop = std::chrono::steady_clock::now() - asked;
               });
    // Sleep returns true even when it was cut short, so a script has to ask HaltSignalReceived to
    // learn why it woke.
    EXPECT_EQ(r.seen, (std::vector<std::string>{"true", "true"}));
    EXPECT_LT(after_stop, 1s);  // one 200 ms slice, with room for a busy machine
  }
}

TEST(GetSecret, ReadsNamedSecretsFromTheStore) {
  testing::TempDir dir;
  RecordStore records(ConfigDir{dir.path()}, Sha256("key"));
  ASSERT_TRUE(records.Save(SecretObj{"ftp", "s3cr3t"}).ok());
  GlobalsRun r = RunJob("seen(GetSecret('ftp')); seen('[' + GetSecret('nope') + ']');", {}, &records);
  // An unknown name yields an empty string, not undefined, which would have shown up as
  // "[undefined]".
  EXPECT_EQ(r.seen, (std::vector<std::string>{"s3cr3t", "[]"}));
  // Unlike Params, reading a secret leaves no trace in the log or in the job's tail.
  EXPECT_TRUE(r.log.empty());
  EXPECT_TRUE(r.record.LogTail.empty());
}

TEST(Require, LoadsModulesInSearchOrderAndCachesThem) {
  testing::TempDir dir;
  // "lib" exists in both folders to show which one wins, while "only" exists just in the second to
  // show that the search goes on.
  dir.Write("work/lib.js", "module.exports = 'cwd lib';");
  dir.Write("modules/lib.js", "module.exports = 'modules lib';");
  dir.Write("modules/only.js", "exports.who = 'modules only'; exports.rel = require('./sub/rel');");
  dir.Write("modules/sub/rel.js",
            "module.exports = 'relative to ' + __filename.split('/').slice(-2).join('/');");
  dir.Write("work/data.json", R"({"n": 42})");
  dir.Write("work/pkg/package.json", R"({"main": "main.js"})");
  dir.Write("work/pkg/main.js", "module.exports = 'pkg main';");
  dir.Write("work/node_modules/nm/index.js", "module.exports = 'node module';");
  dir.Write("work/broken.js", "\nthrow new Error('in module');");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The search folder "." means the current directory, so the test has to move there. This affects
  // the whole process.
  ASSERT_EQ(::chdir((dir.path() / "work").c_str()), 0);
  // 'only' is found in the modules folder and its './sub/rel' resolves from there, not from the
  // working directory. './pkg' is entered through the "main" of its package.json, and 'nm' through
  // node_modules. Both spellings of lib must give the work copy.
  GlobalsRun r = RunJob(
      "seen(require('lib')); seen(require('only').who); seen(require('only').rel);"
      "seen(String(require('./data.json').n)); seen(require('./pkg')); seen(require('nm'));"
      "seen(String(require('lib') === require('./lib.js')));"
      "seen(require('util').format('%s=%d', 'x', 7)); seen(typeof require('console').log);"
      "['missing', ''].forEach(function (n) { try { require(n); } catch (e) { seen(e.message); } });"
      "try { require('./broken'); } catch (e) { seen(e.message + ' ' + e.stack.split('\\n')[0]); }",
      {}, nullptr, {".", (dir.path() / "modules").string()});
  // Goes back before the first check on the results, since a failing ASSERT leaves the test and
  // would strand later tests in this directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_EQ(r.outcome.kind, ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "cwd lib", "modules only", "relative to sub/rel.js", "42", "pkg main", "node module",
                        "true", "x=7", "function", "Invalid module", "Illegal module name",
                        "in module @" + (dir.path() / "work").string() + "/broken.js:2:7"}));
}

}  // namespace
}  // namespace ombrix::script

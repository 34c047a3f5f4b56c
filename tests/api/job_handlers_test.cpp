/*
 * Calls the job endpoints' handlers directly, with no server or router, and checks both the
 * answers and what they leave behind in shared state. A test takes a JobApi from the fixture's
 * Api(), builds a handler from it, passes a Call through Invoke and compares the Answer with the
 * records in process.jobs and the stop signals in process.halts. The pool has no workers unless a
 * test makes its own first, so a created job stays queued while it is inspected. Other tests feed
 * the syntax check, rate scaling and CPU load helpers directly, and one reads release records from
 * a local HTTPS server.
 */
#include "api/job_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/program_log.h"
#include "library/library.h"
#include "store/record_crypto.h"
#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::api {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kApiKey = "key0123456789abcdefghijklmnopqrstuvwxyz";
// Compiles and ends at once, so it suits jobs that are merely queued as well as jobs that must
// finish on a pool worker.
const std::string kGoodCode = "var x = 1;\nLog('x is ' + x);\n";
// Fails when compiled, not when run, so a run request with this code is turned down before a job
// record exists.
const std::string kBadCode = "var x = ;\n";

// The parts of a response that the tests compare. A missing Location header is expected to read as
// an empty string.
struct Answer {
  int status = 0;
  std::string location;
  Json body;
};

// Input for one handler call. The params are set by hand in place of route matching, and the token
// goes straight into the context, so no signature or guard is involved. An unset token or an empty
// api_key means that the credential is absent.
struct Call {
  std::string body;
  std::map<std::string, std::string> params;
  std::string query;
  std::optional<TokenClaims> token;
  std::string api_key;
};

// The response is read as soon as the handler returns, so the answer must be complete by then,
// even though the job it created may still be queued or running.
Answer Invoke(const Handler& handler, const Call& call) {
  Request request;
  request.body = call.body;
  request.query = call.query;
  // Leaves the header out for an empty key instead of sending it empty, so the handler sees a
  // request that has no key at all.
  if (!call.api_key.empty()) request.headers.Set("X-API-Key", call.api_key);
  Response response;
  Context ctx{.request = request, .response = response};
  ctx.params = call.params;
  ctx.token = call.token;
  handler(ctx);
  // The false turns off parse exceptions: a body that is empty or not JSON becomes a discarded
  // value. Calling value() on that throws, which the test framework reports as a failure of the
  // test.
  Json body = Json::parse(response.body, nullptr, false);
  return {response.status, response.headers.Get("Location"), body};
}

// The name given here is what the run handler stores as RunByDetail, as AdminRunsStoredScript
// checks.
TokenClaims Admin(const std::string& name) { return TokenClaims{.name = name, .admin = true}; }

// Shared ground of the handler tests: one store, one registry of jobs and one script environment
// per test. Handlers made by separate Api() calls see the same jobs, because their boards all work
// on these members.
class JobHandlersTest : public ::testing::Test {
 protected:
  // Workers 0: queued jobs stay queued, so records can be inspected as created.
  void MakePool(std::int32_t workers, std::int64_t capacity) {
    // Call this before the first Api(). Boards are built over *pool, and assigning a new pool
    // destroys the old one, which earlier boards would still be using.
    pool = service::WorkerPool::New(workers, capacity);
  }

  void TearDown() override {
    // There is no pool when a test never asked for a handler. Shutting down here, before the
    // members are destroyed, gives running jobs up to ten seconds to leave while the registry and
    // environment still exist.
    if (pool) pool->ShutdownWithTimeout(10s);
  }

  // Creates the default pool as late as possible, so a test can choose its own with MakePool
  // first. A pool that already exists is kept.
  JobApi Api() {
    if (!pool) MakePool(0, 16);
    // Handlers keep the board by reference: every board lives as long as the test.
    boards.push_back(std::make_unique<service::LocalJobBoard>(*pool, process, env, 3));
    // The version given here is the baseline of the info tests, and the null version_check is what
    // a test replaces when it wants a known latest release.
    return JobApi{.store = store, .board = *boards.back(), .env = env, .version_check = nullptr, .version = "1.4.0"};
  }

  // The assertion inside returns from this helper alone. After a failed save the test goes on, and
  // its later checks fail as well.
  void StoreScript(const std::string& id, const std::string& code) {
    ScriptObj script;
    script.ID = id;
    script.ScriptCode = code;
    ASSERT_TRUE(store.Save(script).ok());
  }

  // Puts a record straight into the registry, past the run handlers and the pool, so no task
  // stands behind it and its ID can be a readable word. Using an existing ID replaces that record.
  // Without started_ago the job has no start time, as for one still in the queue.
  JobInfoObj Record(const std::string& id, JobStatus status,
                    std::optional<std::chrono::seconds> started_ago) {
    JobInfoObj job;
    job.JobID = id;
    job.SetStatus(status);
    // Counts back from now: with 90s the job looks as if it has been running for a minute and a
    // half, so a computed run time begins with 1m30.
    if (started_ago) job.Started = Clock::now() - *started_ago;
    // A tail of one line lets the tests tell an answer that shows the tail from one that leaves it
    // out.
    job.LogTail = {"line one"};
    process.jobs.Set(job);
    return job;
  }

  // The order of these members matters. They are built from top to bottom, each from those above
  // it, and destroyed in reverse, so the boards go before the pool, and the pool before the
  // environment and the registry that jobs work on.
  TempDir dir;
  ConfigDir config{dir.path()};
  Sha256Digest key = Sha256("configuration key of the tests");
  RecordStore store{config, key};
  ProcessState process;
  DiscardingProgramLog log;
  std::shared_ptr<const script::JobEnvironment> env = std::make_shared<script::JobEnvironment>(
      script::JobEnvironment{.process = process,
                             .log = log,
                             .config = config,
                             .config_key = key,
                             .install_library = library::InstallLibrary});
  std::unique_ptr<service::WorkerPool> pool;
  std::vector<std::unique_ptr<service::LocalJobBoard>> boards;
};

// With no workers, the record can be read just as the handler created it: status 0 with its queued
// time set.
TEST_F(JobHandlersTest, AdminRunsStoredScript) {
  StoreScript("nightly", kGoodCode);
  Answer a = Invoke(RunJobAdmin(Api()), {.body = R"({"jobType":"SCRIPT","scriptId":"nightly",
                                            "params":[{"name":"p","value":"v"}]})",
                                         .token = Admin("alice")});
  ASSERT_EQ(a.status, 201) << a.body.dump();
  std::string id = a.body.value("jobID", "");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(a.location, "/v1/adm/jobs/" + id);
  // Comparing the whole object also catches a field that was added or renamed, which lookups of
  // single fields would miss.
  EXPECT_EQ(a.body, (Json{{"status", 0}, {"statusString", "Queued"}, {"jobID", id}, {"message", ""}}));
  std::optional<JobInfoObj> job = process.jobs.Get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->JobType, "SCRIPT");
  EXPECT_EQ(job->JobName, "nightly");
  EXPECT_EQ(job->RunBy, "admin");
  EXPECT_EQ(job->RunByDetail, "alice");
  EXPECT_EQ(job->Status, 0);
  EXPECT_TRUE(job->Queued.has_value());
  ASSERT_EQ(job->Params.size(), 1u);
  EXPECT_EQ(job->Params[0].Name, "p");
  EXPECT_EQ(job->Params[0].Value, "v");

  // This handler comes from a second Api() call with its own board. It finds the job because the
  // registry is shared, not the board.
  Answer view = Invoke(GetRealTimeOneJob(Api()), {.params = {{"jobid", id}}});
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body.value("runBy", ""), "admin");
}

TEST_F(JobHandlersTest, APIKeyRunsFileAndIsNamedByTheKeysHash) {
  std::string file = dir.Write("job.js", kGoodCode).string();
  Answer a = Invoke(RunJobAPIKey(Api()),
                    {.body = Json{{"jobType", "FILE"}, {"fileName", file}}.dump(), .api_key = kApiKey});
  ASSERT_EQ(a.status, 201) << a.body.dump();
  std::string id = a.body.value("jobID", "");
  // The key variant points to its own prefix, /v1/jobs/, where the admin variant answers with
  // /v1/adm/jobs/.
  EXPECT_EQ(a.location, "/v1/jobs/" + id);
  std::optional<JobInfoObj> job = process.jobs.Get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->JobType, "FILE");
  EXPECT_EQ(job->JobName, file);
  EXPECT_EQ(job->RunBy, "api-key");
  EXPECT_EQ(job->RunByDetail, Sha256str(kApiKey));
  // Adds to the check above: if Sha256str ever returned its input unchanged, that check would
  // still pass, while this one would fail.
  EXPECT_NE(job->RunByDetail, kApiKey);
}

// Each refused request must leave no trace in the registry. The same fault can carry a different
// status by route: a missing file or script is 404 for an admin and 400 for a key holder, with the
// same message.
TEST_F(JobHandlersTest, RunRefusals) {
  StoreScript("stored", kGoodCode);
  std::string folder = dir.path().string();
  std::string missing = (dir.path() / "missing.js").string();
  struct Case {
    const char* what;
    bool admin;
    // Separate from admin so that the admin handler can also be called without a token, which must
    // give 403 before the body matters.
    bool with_token;
    std::string body;
    int status;
    std::string message;  // exact text; empty: any non-empty text
  };
  // The folder case shows that a path which exists but is no file counts as a missing file. The
  // ZIP case runs through both handlers, as both must reject an unknown job type.
  const Case cases[] = {
      {"no token", true, false, R"({"jobType":"SCRIPT","scriptId":"stored"})", 403, "Bad request"},
      {"not JSON", true, true, "{jobType", 400, ""},
      {"params not a list", true, true, R"({"jobType":"FILE","fileName":"x","params":7})", 400, ""},
      {"no job type", true, true, R"({"fileName":"x"})", 400, ""},
      {"job type ZIP admin", true, true, R"({"jobType":"ZIP"})", 400, ""},
      {"job type ZIP key", false, false, R"({"jobType":"ZIP"})", 400, ""},
      {"file without name", true, true, R"({"jobType":"FILE"})", 400, "Cannot run a file with no name"},
      {"missing file admin", true, true, Json{{"jobType", "FILE"}, {"fileName", missing}}.dump(), 404,
       "File does not exist: cannot run a non-existent script-file"},
      {"missing file key", false, false, Json{{"jobType", "FILE"}, {"fileName", missing}}.dump(), 400,
       "File does not exist: cannot run a non-existent script-file"},
      {"folder as file", true, true, Json{{"jobType", "FILE"}, {"fileName", folder}}.dump(), 404,
       "File does not exist: cannot run a non-existent script-file"},
      {"script without ID", true, true, R"({"jobType":"SCRIPT"})", 400, "Cannot run a script without ID"},
      {"missing script admin", true, true, R"({"jobType":"SCRIPT","scriptId":"other"})", 404,
       "Script not found in DB: cannot run a non-existent script"},
      {"missing script key", false, false, R"({"jobType":"SCRIPT","scriptId":"other"})", 400,
       "Script not found in DB: cannot run a non-existent script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handler h = c.admin ? RunJobAdmin(Api()) : RunJobAPIKey(Api());
    // The key header goes out in each case, so the "no token" case also shows that an API key does
    // not open the admin handler.
    Call call{.body = c.body, .api_key = kApiKey};
    if (c.with_token) call.token = Admin("alice");
    Answer a = Invoke(h, call);
    EXPECT_EQ(a.status, c.status);
    std::string message = a.body.value("message", "");
    if (c.message.empty())
      EXPECT_FALSE(message.empty());
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(a.location, "");
    // The cases share one registry, so a record left by one refusal makes this check fail for the
    // cases after it too.
    EXPECT_EQ(process.jobs.Size(), 0u);
  }
}

// Looks just for the field's name, so the wording around it may change as long as the message
// still tells the caller which field was wrong.
TEST_F(JobHandlersTest, ValidatorNamesTheWrongJobType) {
  Answer a = Invoke(RunJobAdmin(Api()), {.body = R"({"jobType":"ZIP"})", .token = Admin("alice")});
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.value("message", "").find("JobType"), std::string::npos);
}

// Code that does not compile is an answered request, not a failed one: HTTP 200, no job ID and no
// record. The check runs once for a stored script and once for a file, since the code reaches the
// compiler by different ways.
TEST_F(JobHandlersTest, SyntaxErrorAnswersFailedWithoutARecord) {
  StoreScript("broken", kBadCode);
  std::string file = dir.Write("broken.js", kBadCode).string();
  const std::string bodies[] = {R"({"jobType":"SCRIPT","scriptId":"broken"})",
                                Json{{"jobType", "FILE"}, {"fileName", file}}.dump()};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Answer a = Invoke(RunJobAdmin(Api()), {.body = body, .token = Admin("alice")});
    EXPECT_EQ(a.status, 200);
    // Two statuses meet here: the HTTP status is 200, while the status inside the body is the
    // job's own, 202 with the text Failed.
    EXPECT_EQ(a.body.value("status", 0), 202);
    EXPECT_EQ(a.body.value("statusString", ""), "Failed");
    // The default "x" makes a missing jobID fail. With an empty default, a missing field would
    // pass for an empty one.
    EXPECT_EQ(a.body.value("jobID", "x"), "");
    std::string message = a.body.value("message", "");
    EXPECT_NE(message.find("SyntaxError"), std::string::npos) << message;
    // The message is meant for the script's writer, so the script engine's placeholder for a
    // source without a name must not show up in it.
    EXPECT_EQ(message.find("(anonymous):"), std::string::npos);
    EXPECT_EQ(process.jobs.Size(), 0u);
  }
}

// Unlike a syntax error, a refusal by the pool comes after the record exists. The answer therefore
// keeps 201, the ID and the location, and the record stays in the registry as Failed, so the
// client can look it up.
TEST_F(JobHandlersTest, PoolRefusalIsReportedAndRecordFailed) {
  MakePool(0, 0);  // refuses every task
  StoreScript("nightly", kGoodCode);
  Answer a = Invoke(RunJobAdmin(Api()),
                    {.body = R"({"jobType":"SCRIPT","scriptId":"nightly"})", .token = Admin("alice")});
  EXPECT_EQ(a.status, 201);
  std::string id = a.body.value("jobID", "");
  EXPECT_EQ(a.location, "/v1/adm/jobs/" + id);
  EXPECT_EQ(a.body.value("statusString", ""), "Failed");
  EXPECT_EQ(a.body.value("message", ""), std::string(service::kErrCapacity));
  std::optional<JobInfoObj> job = process.jobs.Get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, static_cast<int>(JobStatus::Failed));
}

// Stopping a job leaves a signal in process.halts and does not look at the job's status. A queued
// job and an ended one are signalled alike, and their own statuses, 0 and 100, stay as they were.
TEST_F(JobHandlersTest, StopOneJob) {
  Record("queued", JobStatus::Queued, std::nullopt);
  Record("ended", JobStatus::Done, 5s);
  for (const Handler& stop : {StopJobAdmin(Api()), StopJobAPIKey(Api())}) {
    Answer unknown = Invoke(stop, {.params = {{"jobid", "unknown"}}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (Json{{"message", "Not found"}}));
    // A stop for an unknown ID must not leave a signal behind, as there is no job that would ever
    // pick it up.
    EXPECT_FALSE(process.halts.Load("unknown"));
    for (const char* id : {"queued", "ended"}) {
      // Clears the signal left by the first handler's round. Otherwise the second handler would
      // pass without setting anything.
      process.halts.Remove(id);
      Answer a = Invoke(stop, {.params = {{"jobid", id}}});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, (Json{{"status", "SIGNALED"}, {"jobID", id}}));
      EXPECT_TRUE(process.halts.Load(id));
    }
  }
  EXPECT_EQ(process.jobs.Get("queued")->Status, 0);
  EXPECT_EQ(process.jobs.Get("ended")->Status, 100);
}

TEST_F(JobHandlersTest, StopAllSignalsEveryRecord) {
  Answer none = Invoke(StopAllJobsAdmin(Api()), {});
  EXPECT_EQ(none.status, 200);
  // With no jobs the answer is an empty list, not null, so a client can loop over it without a
  // special case.
  EXPECT_EQ(none.body, Json::array());
  Record("a", JobStatus::Running, 1s);
  Record("b", JobStatus::Halted, 2s);
  Record("c", JobStatus::Queued, std::nullopt);
  Answer all = Invoke(StopAllJobsAdmin(Api()), {});
  EXPECT_EQ(all.status, 200);
  std::set<std::string> ids;
  for (const Json& item : all.body) {
    EXPECT_EQ(item.value("status", ""), "SIGNALED");
    ids.insert(item.value("jobID", ""));
  }
  // Compared as a set, because the order of the answers is not part of what this test fixes. The
  // halted job "b" is expected too, as records are not filtered by status.
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(process.halts.Load(id)) << id;
}

// Runs a script that cannot end by itself, so reaching Halted proves that the signal interrupts
// code in the middle of a loop. This needs a real worker, hence the pool made before the first
// Api().
TEST_F(JobHandlersTest, StopHaltsARunningJob) {
  MakePool(1, 4);
  StoreScript("forever", "while (true) { }\n");
  Answer a = Invoke(RunJobAdmin(Api()),
                    {.body = R"({"jobType":"SCRIPT","scriptId":"forever"})", .token = Admin("alice")});
  ASSERT_EQ(a.status, 201);
  std::string id = a.body.value("jobID", "");
  // Polls the record every 20 ms and gives up after ten seconds, so a job that never gets there
  // fails the test instead of blocking it.
  auto wait_for = [&](int status) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (process.jobs.Get(id)->Status == status) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // The job has to be seen running before it is stopped. A signal sent while it was still queued
  // would not test the interruption of a running script.
  ASSERT_TRUE(wait_for(static_cast<int>(JobStatus::Running)));
  Answer stop = Invoke(StopJobAdmin(Api()), {.params = {{"jobid", id}}});
  EXPECT_EQ(stop.status, 200);
  EXPECT_TRUE(wait_for(static_cast<int>(JobStatus::Halted)));
}

TEST_F(JobHandlersTest, ListFiltersByStatus) {
  Record("queued", JobStatus::Queued, std::nullopt);
  Record("starting", JobStatus::Starting, 1s);
  Record("running", JobStatus::Running, 2s);
  Record("done", JobStatus::Done, 3s);
  Record("halted", JobStatus::Halted, 4s);
  Record("failed", JobStatus::Failed, 5s);
  struct Case {
    std::string query;
    std::set<std::string> ids;
  };
  const std::set<std::string> every = {"queued", "starting", "running", "done", "halted", "failed"};
  // Both bounds are inclusive: 1 to 100 gives starting, running and done, and 200 to 200 gives
  // just the halted job. A bound that is not entirely a number is ignored: "2x" is not read as 2
  // but lists everything. A range that fits nothing gives an empty list.
  const Case cases[] = {
      {"", every},
      {"minstatus=100", {"done", "halted", "failed"}},
      {"maxstatus=2", {"queued", "starting", "running"}},
      {"minstatus=1&maxstatus=100", {"starting", "running", "done"}},
      {"minstatus=200&maxstatus=200", {"halted"}},
      {"minstatus=abc", every},
      {"maxstatus=2x", every},
      {"minstatus=300", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Invoke(GetRealTime(Api()), {.query = c.query});
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(a.body.is_array());
    std::set<std::string> ids;
    for (const Json& job : a.body) ids.insert(job.value("jobID", ""));
    EXPECT_EQ(ids, c.ids);
  }
}

// Jobs are ordered by start time, latest first: started 10, 90 and 3600 seconds ago, then the
// queued job, which has no start time and so comes last.
TEST_F(JobHandlersTest, ListIsLatestFirstWithRunTimesAndNoTail) {
  Record("older", JobStatus::Running, 90s);
  Record("newer", JobStatus::Running, 10s);
  JobInfoObj done = Record("done", JobStatus::Done, 3600s);
  // An ended job keeps its stored run time. Were it computed from the start time, this job would
  // show about an hour instead of 5s.
  process.jobs.Update("done", [](JobInfoObj& j) { j.TotRunTime = "5s"; });
  Record("queued", JobStatus::Queued, std::nullopt);
  Answer a = Invoke(GetRealTime(Api()), {});
  ASSERT_EQ(a.body.size(), 4u);
  std::vector<std::string> order;
  for (const Json& job : a.body) {
    order.push_back(job.value("jobID", ""));
    EXPECT_FALSE(job.contains("logTail"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"newer", "older", "done", "queued"}));
  // rfind with position 0 tests for a prefix. The rest of the text is left open because it depends
  // on how long the test itself has taken since the record was made.
  EXPECT_EQ(a.body[0].value("totalRunTime", "").rfind("10", 0), 0u) << a.body[0].dump();
  EXPECT_EQ(a.body[1].value("totalRunTime", "").rfind("1m30", 0), 0u) << a.body[1].dump();
  EXPECT_EQ(a.body[2].value("totalRunTime", ""), "5s");
  EXPECT_EQ(a.body[3].value("totalRunTime", ""), "0s");
  // The registry is not changed by the list.
  EXPECT_EQ(process.jobs.Get("older")->TotRunTime, "");
  EXPECT_EQ(process.jobs.Get("older")->LogTail.size(), 1u);
}

// In contrast to the list, asking for a single job includes its log tail and writes the refreshed
// run time back into the registry, for the admin and the key variant alike.
TEST_F(JobHandlersTest, OneJobRefreshesRunTimeAndShowsTail) {
  Record("running", JobStatus::Running, 90s);
  for (const Handler& one : {GetRealTimeOneJob(Api()), GetRealTimeOneJobAPIKey(Api())}) {
    Answer unknown = Invoke(one, {.params = {{"jobid", "nope"}}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (Json{{"message", "Job ID not found"}}));
    Answer a = Invoke(one, {.params = {{"jobid", "running"}}});
    EXPECT_EQ(a.status, 200);
    // The braces build a JSON array with one string in it, not the string itself, which is the
    // shape of a tail of one line.
    EXPECT_EQ(a.body.value("logTail", Json()), (Json{"line one"}));
    EXPECT_EQ(a.body.value("totalRunTime", "").rfind("1m30", 0), 0u) << a.body.dump();
    EXPECT_EQ(process.jobs.Get("running")->TotRunTime, a.body.value("totalRunTime", ""));
  }
}

// Separates bad requests from bad scripts: a body that cannot be read, or lacks the code, gives
// 400, while code that does not compile is a normal 200 with passed set to false.
TEST_F(JobHandlersTest, SyntaxCheckHandler) {
  struct Case {
    std::string body;
    int status;
    Json expected;  // null: passed false with some remarks
  };
  const std::string validator =
      "Key: 'SyntaxCheckReq.ScriptCode' Error:Field validation for 'ScriptCode' failed on the 'required' tag";
  const Case cases[] = {
      {Json{{"scriptCode", kGoodCode}}.dump(), 200, Json{{"passed", true}, {"remarks", ""}}},
      {Json{{"scriptCode", kBadCode}}.dump(), 200, Json()},
      {"not json", 400, Json{{"message", "Internal server error"}}},
      {R"({"scriptCode": 5})", 400, Json{{"message", "Internal server error"}}},
      {"{}", 400, Json{{"message", validator}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Invoke(SyntaxCheck(Api()), {.body = c.body});
    EXPECT_EQ(a.status, c.status);
    if (!c.expected.is_null()) {
      EXPECT_EQ(a.body, c.expected);
      continue;
    }
    // The default is the opposite of the expected value, so an answer without the field fails as
    // well.
    EXPECT_EQ(a.body.value("passed", true), false);
    std::string remarks = a.body.value("remarks", "");
    EXPECT_FALSE(remarks.empty());
    EXPECT_EQ(remarks.find("(anonymous):"), std::string::npos);
    EXPECT_NE(remarks.find("SyntaxError"), std::string::npos) << remarks;
  }
}

// A named file wins over code passed along with it. The first three calls pair a file with code
// that has the opposite verdict, so the result tells which of the two was compiled.
TEST_F(JobHandlersTest, SyntaxCheckReadsTheFileWhenNamed) {
  std::string bad = dir.Write("bad.js", kBadCode).string();
  std::string good = dir.Write("good.js", kGoodCode).string();
  EXPECT_FALSE(DoSyntaxCheck(*env, bad, kGoodCode).passed);
  EXPECT_TRUE(DoSyntaxCheck(*env, good, kBadCode).passed);
  // An unreadable file is empty code, which compiles.
  EXPECT_TRUE(DoSyntaxCheck(*env, (dir.path() / "none.js").string(), kBadCode).passed);
  // Nothing runs: a script that would throw still passes.
  EXPECT_TRUE(DoSyntaxCheck(*env, "", "throw new Error('ran');").passed);
}

TEST(ScaleRateTest, UnitsAndGaugeMaxima) {
  struct Case {
    double rate;
    double value;
    std::int64_t max;
    const char* label;
  };
  // The unit changes above 1024, not at it: 1024 stays in B/s, 2048 becomes 2 KB/s. The gauge
  // maximum is the smallest of 11, 102 and 1024 that fits the scaled value, so 5 gives 11, 50
  // gives 102 and 500 gives 1024. GB/s is the last unit, so 2048 GB/s exceeds its maximum of 1024.
  const Case cases[] = {
      {0, 0, 11, "B/s"},
      {5, 5, 11, "B/s"},
      {50, 50, 102, "B/s"},
      {500, 500, 1024, "B/s"},
      {1024, 1024, 1024, "B/s"},
      {2048, 2, 11, "KB/s"},
      {51200, 50, 102, "KB/s"},
      {3'000'000, 3'000'000 / 1048576.0, 11, "MB/s"},
      {5.0 * 1024 * 1024 * 1024, 5, 11, "GB/s"},
      {2048.0 * 1024 * 1024 * 1024, 2048, 1024, "GB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ScaledRate r = ScaleRate(c.rate);
    EXPECT_NEAR(r.value, c.value, 1e-9);
    EXPECT_EQ(r.max, c.max);
    EXPECT_EQ(r.label, c.label);
  }
}

TEST(CpuLoadTest, AveragesProcessorsSinceTheEarlierSample) {
  // The first row sums up both processors and must not be counted as a third one or used alone: it
  // gives 250 busy of 350, about 71, while the mean of cpu0 at 50 and cpu1 at 100 is 75. The intr
  // row must be skipped.
  const std::string before =
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 50 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 400 0 0 0 0 0 0\n"
      "intr 1 2 3\n";
  // cpu0: 50 busy of 100; cpu1: 100 busy of 100 (iowait counts as idle on cpu0).
  const std::string after =
      "cpu  300 0 150 850 50 0 0 0 0 0\n"
      "cpu0 75 0 75 400 50 0 0 0 0 0\n"
      "cpu1 150 0 50 400 0 0 0 0 0 0\n";
  EXPECT_NEAR(CpuLoadBetween(before, after), 75.0, 1e-9);
  // Two equal samples have no ticks between them, so the share would be zero divided by zero. The
  // agreed answer is 0.
  EXPECT_EQ(CpuLoadBetween(after, after), 0.0);
  EXPECT_EQ(CpuLoadBetween("", ""), 0.0);
  // Without an earlier sample the exact load is left open, but it must still fit a gauge that ends
  // at 100.
  EXPECT_LE(CpuLoadBetween("", after), 100.0);
}

// Queued, starting and running jobs count as not ended, which gives 3. The done and the crashed
// record must be left out.
TEST_F(JobHandlersTest, GaugesCountUnendedJobsAndReadTheSystem) {
  Record("q", JobStatus::Queued, std::nullopt);
  Record("s", JobStatus::Starting, 1s);
  Record("r", JobStatus::Running, 1s);
  Record("d", JobStatus::Done, 1s);
  Record("c", JobStatus::Crashed, 1s);
  Answer a = Invoke(GetGauges(Api()), {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.value("runningJobs", -1), 3);
  // This is the 3 that Api() passes to each board. That it equals the running count here is a
  // coincidence of the test data.
  EXPECT_EQ(a.body.value("maxJobs", -1), 3);
  // No traffic is expected on this first reading, and unit and maximum are those that ScaleRate
  // gives for a rate of 0.
  EXPECT_EQ(a.body.value("bpsUp", -1.0), 0.0);
  EXPECT_EQ(a.body.value("lblBpsUp", ""), "B/s");
  EXPECT_EQ(a.body.value("maxBpsUp", 0), 11);
  EXPECT_EQ(a.body.value("lblBpsDown", ""), "B/s");
  EXPECT_GT(a.body.value("procMemory", 0ull), 0ull);
  std::uint64_t total = a.body.value("sysTotMemory", 0ull);
  EXPECT_GT(total, 0ull);
  EXPECT_LE(a.body.value("sysFreeMemory", 0ull), total);
  double cpu = a.body.value("cpu", -1.0);
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
}

// The gauges keep running counts instead of walking the registry: after thousands of
// ended records, jobs run through the pool (one halted), replaced and removed records,
// they must still agree with the list.
TEST_F(JobHandlersTest, GaugesAgreeWithTheListAfterManyJobs) {
  // The queue has room for all 201 jobs submitted below, so none is refused for lack of capacity
  // while the workers are busy.
  MakePool(2, 1024);
  for (int i = 0; i < 2000; ++i)
    Record("ended" + std::to_string(i), i % 2 ? JobStatus::Done : JobStatus::Crashed, 9s);
  // A maximum status of 2 selects queued, starting and running jobs, the same set that the gauge
  // is meant to count.
  auto unended_in_list = [&] {
    Answer list = Invoke(GetRealTime(Api()), {.query = "maxstatus=2"});
    return static_cast<int>(list.body.size());
  };
  auto gauge = [&] { return Invoke(GetGauges(Api()), {}).body.value("runningJobs", -1); };
  // Holds both counts against a known number, since comparing them with each other would miss an
  // error that they share.
  auto agree = [&](int expected) {
    EXPECT_EQ(unended_in_list(), expected);
    EXPECT_EQ(gauge(), expected);
  };
  agree(0);

  StoreScript("quick", kGoodCode);
  StoreScript("forever", "while (true) { }\n");
  // Submitted first, so it takes one of the two workers for good while the 200 quick jobs go
  // through the other one.
  std::string forever = Invoke(RunJobAdmin(Api()), {.body = R"({"jobType":"SCRIPT","scriptId":"forever"})",
                                                    .token = Admin("alice")})
                            .body.value("jobID", "");
  for (int i = 0; i < 200; ++i) {
    Answer a = Invoke(RunJobAdmin(Api()),
                      {.body = R"({"jobType":"SCRIPT","scriptId":"quick"})", .token = Admin("alice")});
    ASSERT_EQ(a.status, 201);
  }
  // Ends when just the endless job is left, or after a minute. A timeout is not reported here but
  // by the agree(1) that follows.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       unended_in_list() > 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  agree(1);  // the endless one
  EXPECT_EQ(Invoke(StopJobAdmin(Api()), {.params = {{"jobid", forever}}}).status, 200);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       gauge() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  agree(0);
  EXPECT_EQ(process.jobs.Get(forever)->StatusString, "Halted");

  Record("ended7", JobStatus::Running, 1s);  // a record replaced by one that runs
  Record("new", JobStatus::Queued, std::nullopt);
  agree(2);
  // A change between two unended statuses must leave the count at 2. An update that counted the
  // new status without taking off the old one would give 3.
  process.jobs.Update("new", [](JobInfoObj& j) { j.SetStatus(JobStatus::Starting); });
  agree(2);
  process.jobs.Remove("ended7");
  process.jobs.Remove("ended7");  // removing twice counts once
  agree(1);
  process.jobs.Update("new", [](JobInfoObj& j) { j.SetStatus(JobStatus::Done); });
  agree(0);
  // The sum is 2000 ended records less "ended7", so 1999, plus 201 pool jobs and "new", which
  // makes 2201.
  EXPECT_EQ(Invoke(GetRealTime(Api()), {}).body.size(),
            2000u + 201u);  // ended, pool jobs, "new", less "ended7"
}

// With no version check configured, the answer still has all four fields, with empty texts and the
// link switched off.
TEST_F(JobHandlersTest, InfoWithoutAKnownNewerVersion) {
  Answer a = Invoke(GetInfo(Api()), {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"version", "1.4.0"},
                          {"mostRecentVersion", ""},
                          {"linkToReleaseNotes", ""},
                          {"displayLink", false}}));
}

// The latest-release record comes from a real HTTPS peer serving files of a folder.
TEST_F(JobHandlersTest, InfoShowsTheLinkOnlyForANewerVersion) {
  // The certificate needs the loopback address as a subject alternative name, because the client
  // connects by address and would not accept one issued for a host name alone.
  auto gen = testing::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
       "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"},
      dir.path());
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  int port = testing::FreeLoopbackPort();
  // The -WWW option serves files relative to the server's working directory, which is why it runs
  // in the folder that the release records are written to.
  testing::BackgroundProcess server(
      {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", "cert.pem",
       "-key", "key.pem", "-WWW"},
      dir.path());
  ASSERT_TRUE(testing::WaitForPort(port));
  struct Case {
    std::string record;
    std::string latest;
    bool display;
  };
  // A leading v and a pre-release suffix do not stop 1.4.1 from counting as newer than 1.4.0.
  // Equal, older and unreadable versions are still reported as the latest, but without a link.
  const Case cases[] = {
      {R"({"semVer":"1.5.0","relNotes":"https://notes/1.5"})", "1.5.0", true},
      {R"({"semVer":"v1.4.1-beta","relNotes":"https://notes/b"})", "v1.4.1-beta", true},
      {R"({"semVer":"1.4.0","relNotes":"https://notes/1.4"})", "1.4.0", false},
      {R"({"semVer":"1.3.9","relNotes":"https://notes/1.3"})", "1.3.9", false},
      {R"({"semVer":"not a version","relNotes":"https://notes/x"})", "not a version", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::string name = "ver" + std::to_string(n++) + ".json";
    dir.Write(name, c.record);
    // Each case has its own file and its own check, so no record fetched earlier can carry over.
    // The second argument is the path of the server's self-signed certificate, which no public
    // authority vouches for.
    VersionCheck check("https://127.0.0.1:" + std::to_string(port) + "/" + name,
                       (dir.path() / "cert.pem").string());
    ASSERT_TRUE(check.FetchOnce());
    JobApi api = Api();
    api.version_check = &check;
    Answer a = Invoke(GetInfo(api), {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value("version", ""), "1.4.0");
    EXPECT_EQ(a.body.value("mostRecentVersion", ""), c.latest);
    EXPECT_EQ(a.body.value("displayLink", !c.display), c.display);
    // The link text is filled in just when it is to be displayed. The "?" default tells a missing
    // field from an empty one.
    EXPECT_EQ(a.body.value("linkToReleaseNotes", "?"), c.display ? check.Latest().RelNotes : "");
  }
}

}  // namespace
}  // namespace ombrix::api

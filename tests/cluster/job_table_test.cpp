// The cluster's job table on the PostgreSQL peer, each test in a schema of its own:
// taking jobs from two nodes at once, writes that never go backwards or touch another
// node's job, halts, settling a silent node's jobs, and the schema's versions.
#include "cluster/job_table.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cluster/database.h"
#include "cluster/job_rows.h"
#include "support/cluster_schema.h"

namespace ombrix::cluster {
namespace {

using namespace std::chrono_literals;

// Add seals each task with this key, so a test can open a taken task only with the same one.
const Sha256Digest kKey = Sha256("configuration key of the tests");

class JobTableTest : public ::testing::Test {
 protected:
  // The schema comes first because the other two connect through its conninfo. Members are
  // destroyed in reverse order of declaration, so both sets of connections are gone before the
  // schema object is.
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(peer_);
    schema_ = std::make_unique<testing::ClusterSchema>(peer_);
    db_ = std::make_unique<Database>(schema_->conninfo(), 4);
    conn_ = std::make_unique<PgConnection>(schema_->conninfo(), 10s);
  }

  JobInfoObj Waiting(const std::string& id) {
    JobInfoObj job;
    job.JobID = id;
    job.JobType = "SCRIPT";
    job.JobName = "script-" + id;
    job.RunBy = "admin";
    job.Queued = Clock::now();
    job.SetStatus(JobStatus::Queued);
    return job;
  }
  // An empty node leaves the job waiting for whichever node takes it; a name makes it held by that
  // node from the start. The name goes to InsertJob only and not into the record's Node field.
  void Add(const JobInfoObj& job, const std::string& node = "") {
    script::ScriptRunner runner{.ScriptID = job.JobName, .ScriptCode = "1", .Params = {}, .JobID = job.JobID};
    InsertJob(*conn_, job, SealTask(runner, kKey), node, "");
  }
  // Leaves the seen column to its default; a test that needs a silent node moves it back
  // afterwards.
  void AddNode(const std::string& id) {
    conn_->Exec("INSERT INTO ombrix_nodes (id, address, runners) VALUES ($1, 'here', 2)", {id});
  }
  // Gives -1 for a job that is not in the table, so a missing job can't pass for a queued one,
  // whose status is 0.
  int StatusOf(const std::string& id) {
    std::optional<JobInfoObj> job = ReadJob(*conn_, id);
    return job ? job->Status : -1;
  }

  testing::PostgresPeer peer_ = testing::FindPostgresPeer();
  std::unique_ptr<testing::ClusterSchema> schema_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<PgConnection> conn_;
};

TEST_F(JobTableTest, TwoNodesTakingAtOnceGetEachJobOnce) {
  for (int i = 0; i < 200; ++i) Add(Waiting("job" + std::to_string(i)));
  auto take_all = [&](const std::string& node) {
    // Each thread opens its own connection, so the two nodes' takes can truly overlap in the
    // database; a single connection would put them one after the other.
    PgConnection conn(schema_->conninfo(), 10s);
    std::vector<std::string> ids;
    for (;;) {
      // Takes at most three jobs at a time, which gives the two nodes many chances to collide over
      // 200 jobs. The loop ends at the first empty batch.
      std::vector<TakenJob> taken = TakeJobs(conn, node, 3);
      if (taken.empty()) return ids;
      for (const TakenJob& job : taken) {
        EXPECT_EQ(job.record.Node, node);
        EXPECT_TRUE(OpenTask(job.sealed_task, kKey).has_value());
        ids.push_back(job.record.JobID);
      }
    }
  };
  auto a = std::async(std::launch::async, take_all, "A");
  auto b = std::async(std::launch::async, take_all, "B");
  std::vector<std::string> by_a = a.get(), by_b = b.get();
  std::set<std::string> all(by_a.begin(), by_a.end());
  all.insert(by_b.begin(), by_b.end());
  // The two checks work together: 200 distinct IDs show that no job was lost, and a total of 200
  // that none was taken twice. One job taken by both nodes would leave the set at 200 but make the
  // sum 201.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(by_a.size() + by_b.size(), 200u);
}

TEST_F(JobTableTest, WritesStayWithTheirNodeAndNeverGoBack) {
  Add(Waiting("mine"), "A");
  Add(Waiting("theirs"), "B");
  JobInfoObj running = Waiting("mine");
  running.SetStatus(JobStatus::Running);
  EXPECT_TRUE(MarkRunning(*conn_, "A", running));
  EXPECT_FALSE(MarkRunning(*conn_, "A", running)) << "already running";
  // This record is a valid step forward for its job, but the job is held by B, so a write in A's
  // name must be refused.
  JobInfoObj other = Waiting("theirs");
  other.SetStatus(JobStatus::Running);
  EXPECT_FALSE(MarkRunning(*conn_, "A", other));

  JobInfoObj stale = Waiting("mine");  // a progress write that lost the race with the start
  stale.SetStatus(JobStatus::Starting);
  // WriteRecords returns the IDs it wrote. Nothing is written here for two separate reasons:
  // Starting lies behind Running, and the other job belongs to B.
  EXPECT_TRUE(WriteRecords(*conn_, "A", {stale, other}).empty());
  // 2 is Running, the status set by MarkRunning above.
  EXPECT_EQ(StatusOf("mine"), 2);
  EXPECT_EQ(StatusOf("theirs"), 0);

  JobInfoObj done = running;
  done.SetStatus(JobStatus::Done);
  done.AddToTail("finished");
  EXPECT_EQ(WriteRecords(*conn_, "A", {done}), std::vector<std::string>{"mine"});
  JobInfoObj crashed = done;
  crashed.SetStatus(JobStatus::Crashed);
  EXPECT_TRUE(WriteRecords(*conn_, "A", {crashed}).empty()) << "an ended job stays as it ended";
  std::optional<JobInfoObj> read = ReadJob(*conn_, "mine");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->StatusString, "Done");
  EXPECT_EQ(read->LogTail, std::vector<std::string>{"finished"});
  EXPECT_EQ(read->Node, "");  // inserted for A without a node field in its record
  EXPECT_TRUE(ReadJobs(*conn_, 100, 100)[0].LogTail.empty()) << "lists leave the log tails out";
}

TEST_F(JobTableTest, HaltsEndWaitingJobsAndSignalHeldOnes) {
  // The listener must subscribe before the halt is requested: PostgreSQL delivers a notification
  // only to sessions already listening when it is sent.
  PgConnection listener(schema_->conninfo(), 10s);
  listener.Exec("LISTEN " + QuoteIdentifier(db_->Channel("halt")));
  Add(Waiting("waiting"));
  Add(Waiting("held"), "A");

  EXPECT_EQ(RequestHalt(*conn_, "waiting", db_->Channel("halt")), HaltOutcome::kHaltedWaiting);
  EXPECT_EQ(StatusOf("waiting"), static_cast<int>(JobStatus::Halted));
  EXPECT_TRUE(TakeJobs(*conn_, "B", 5).empty()) << "a halted job is never taken";
  EXPECT_EQ(RequestHalt(*conn_, "waiting", db_->Channel("halt")), HaltOutcome::kEnded);
  EXPECT_EQ(RequestHalt(*conn_, "nothing", db_->Channel("halt")), HaltOutcome::kNoSuchJob);

  // The job is held by A, so the request only notifies on the channel and leaves the status alone.
  EXPECT_EQ(RequestHalt(*conn_, "held", db_->Channel("halt")), HaltOutcome::kSignalled);
  std::vector<PgNotification> heard;
  // Notifications arrive asynchronously, so this tries up to 100 times, 10 ms apart, about a
  // second in all, and stops at the first one heard.
  for (int i = 0; i < 100 && heard.empty(); ++i) {
    heard = listener.TakeNotifications();
    if (heard.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].payload, "held");
  EXPECT_EQ(StatusOf("held"), 0) << "the node that holds it ends it";
}

TEST_F(JobTableTest, ASilentNodesRunningJobsCrashAndItsOthersWaitAgain) {
  AddNode("alive");
  AddNode("silent");
  Add(Waiting("running"), "silent");
  Add(Waiting("taken"), "silent");
  Add(Waiting("elsewhere"), "alive");
  JobInfoObj running = Waiting("running");
  running.Started = Clock::now();
  running.SetStatus(JobStatus::Running);
  ASSERT_TRUE(MarkRunning(*conn_, "silent", running));
  // One minute of silence is well over the 10 s limit passed below. The time is taken from the
  // database's clock, so the test machine's clock plays no part.
  conn_->Exec("UPDATE ombrix_nodes SET seen = now() - interval '1 minute' WHERE id = 'silent'");

  std::vector<ReapedJob> reaped = ReapSilentNodes(*conn_, 10s);
  // Both jobs of the silent node are settled, each in its own way: the running one crashes, since
  // its work may be half done, and the one not yet started goes back to waiting.
  ASSERT_EQ(reaped.size(), 2u);
  std::optional<JobInfoObj> crashed = ReadJob(*conn_, "running");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->StatusString, "Crashed");
  EXPECT_EQ(crashed->LogTail, std::vector<std::string>{CrashedNodeLine("silent")});
  EXPECT_TRUE(crashed->Stopped.has_value());
  // Asks for five and gets one: "elsewhere" is already held by this same node and is not handed
  // out again.
  std::vector<TakenJob> again = TakeJobs(*conn_, "alive", 5);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].record.JobID, "taken");
  EXPECT_EQ(StatusOf("elsewhere"), 0);
  EXPECT_TRUE(ReapSilentNodes(*conn_, 10s).empty()) << "settled once";
}

TEST_F(JobTableTest, TheSchemaMigratesOnceAndRefusesANewerOne) {
  EXPECT_EQ(Migrate(*conn_), kSchemaVersion) << "already at this version";
  // Pretends that a later program has migrated the schema; the Database constructor must then
  // throw and not work on tables it doesn't know.
  conn_->Exec("UPDATE ombrix_schema SET version = $1", {kSchemaVersion + 1});
  try {
    Database newer(schema_->conninfo(), 1);
    ADD_FAILURE() << "joined a newer schema";
  } catch (const PgError& e) {
    EXPECT_NE(std::string(e.what()).find("is newer than this program's"), std::string::npos) << e.what();
  }
}

TEST_F(JobTableTest, TasksOpenOnlyWithTheirKeyAndRecordsRoundTrip) {
  script::FileRunner file{.FileName = "/jobs/a.js", .Params = {{"who", "me"}}, .JobID = "J"};
  std::string sealed = SealTask(file, kKey);
  // The file name must not be readable in the sealed text.
  EXPECT_EQ(sealed.find("/jobs/a.js"), std::string::npos);
  auto opened = OpenTask(sealed, kKey);
  ASSERT_TRUE(opened && std::holds_alternative<script::FileRunner>(*opened));
  EXPECT_EQ(std::get<script::FileRunner>(*opened).Params[0].Value, "me");
  EXPECT_FALSE(OpenTask(sealed, Sha256("another key")));

  JobInfoObj job = Waiting("R");
  job.Started = Clock::now();
  job.BytesUp = 12345;
  job.StackTrace = {"at line 1"};
  job.Node = "n1";
  std::optional<JobInfoObj> back = JobFromJson(Json::parse(ToJsonText(ToJson(job))));
  ASSERT_TRUE(back);
  // Comparing the JSON text covers whatever ToJson writes, so a field that JobFromJson failed to
  // read back would show up as a difference.
  EXPECT_EQ(ToJsonText(ToJson(*back)), ToJsonText(ToJson(job)));
}

}  // namespace
}  // namespace ombrix::cluster

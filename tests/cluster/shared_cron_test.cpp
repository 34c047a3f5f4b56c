// Cron in a cluster: two nodes (two CronJobs, each with its own process state, worker
// pool and database connections) on one schema of the PostgreSQL peer.
#include "cluster/shared_cron.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <thread>

#include "cluster/shared_records.h"
#include "service/cron_jobs.h"
#include "support/cluster_schema.h"
#include "support/engine.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using testing::ClusterSchema;
using testing::FindPostgresPeer;

// Both nodes get the same key, because each must be able to read the records that the other saves.
const Sha256Digest kKey = Sha256("configuration key of the cluster tests");

// One claim as a node asked it.
struct Claim {
  std::string node, cron_id;
  // In whole seconds. Together with cron_id it names one firing, and nodes must arrive at the same
  // number to compete for it.
  std::int64_t activation;
  bool won;
};

// Written to by the cron callbacks of both nodes, hence the lock. All() returns a copy, so the
// caller can walk it without holding the mutex.
class ClaimLog {
 public:
  void Add(Claim claim) {
    std::lock_guard lock(mutex_);
    claims_.push_back(std::move(claim));
  }
  std::vector<Claim> All() {
    std::lock_guard lock(mutex_);
    return claims_;
  }

 private:
  std::mutex mutex_;
  std::vector<Claim> claims_;
};

// A service node as far as cron goes.
struct Node {
  // Members are built in the order they are declared below, whatever the order of this list. The
  // store needs db, env needs process and log, the board needs pool and env, and cron needs the
  // store and board, while its callback uses shared; so cron has to stay last.
  Node(const std::string& name, const std::string& conninfo, const std::filesystem::path& config,
       ClaimLog* claims)
      : db(conninfo, 2),
        store(ConfigDir{config}, kKey, {}, std::make_shared<cluster::SharedRecords>(db, ConfigDir{config})),
        env(std::make_shared<script::JobEnvironment>(
            script::JobEnvironment{.process = process, .log = log, .config = ConfigDir{config}})),
        pool(service::WorkerPool::New(2, 16)),
        board(*pool, process, env, 2),
        shared(db, name),
        cron(store, board, {}, [this, name, claims](const std::string& id, std::int64_t activation) {
          // The answer decides whether this node queues the job. It is logged before it is
          // returned, so the log holds the claim by the time a job can exist for it.
          bool won = shared.Claim(id, activation);
          if (claims) claims->Add({name, id, activation, won});
          return won;
        }) {}
  // Cron stops first, so that no activation hands a job to a pool that is shutting down. Both stop
  // before the members they use are destroyed.
  ~Node() {
    cron.Stop();
    pool->Shutdown();
  }

  // The jobs this node queued for cron entries running `file`.
  std::size_t CronJobsOf(const std::string& file) {
    std::size_t n = 0;
    // Adds 1 for each match, whatever the job's status, so jobs still waiting or already ended
    // count too.
    for (const JobInfoObj& job : process.jobs.Snapshot()) n += job.RunBy == "cron" && job.JobName == file;
    return n;
  }

  ProcessState process;
  DiscardingProgramLog log;
  cluster::Database db;
  RecordStore store;
  std::shared_ptr<script::JobEnvironment> env;
  std::shared_ptr<service::WorkerPool> pool;
  service::LocalJobBoard board;
  cluster::SharedCron shared;
  service::CronJobs cron;
};

class SharedCronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(FindPostgresPeer());
    schema = std::make_unique<ClusterSchema>(FindPostgresPeer());
  }
  // Nodes share the schema and the config folder but nothing in memory. Tests keep them in local
  // variables, so they are gone before the fixture drops either.
  std::unique_ptr<Node> StartNode(const std::string& name, ClaimLog* claims = nullptr) {
    return std::make_unique<Node>(name, schema->conninfo(), config.path(), claims);
  }
  // Puts the schedule next to the ID, so that a changed CronDef shows up in a comparison as well
  // as an added or removed entry.
  static std::vector<std::string> Ids(const std::vector<CronJob>& jobs) {
    std::vector<std::string> ids;
    for (const CronJob& job : jobs) ids.push_back(job.ID + " " + job.CronDef);
    return ids;
  }

  testing::TempDir config;
  std::unique_ptr<ClusterSchema> schema;
};

TEST_F(SharedCronTest, EachActivationRunsOnceInTheClusterWhateverTheNodes) {
  ClaimLog claims;
  std::string every_second = config.Write("every-second.js", "1").string();
  std::string every_three = config.Write("every-three.js", "1").string();
  auto a = StartNode("node-a", &claims);
  auto b = StartNode("node-b", &claims);
  CronJob second{"each-second", "@every 1s", "FILE", every_second, "", {}, ""};
  CronJob three{"each-three", "@every 3s", "FILE", every_three, "", {}, ""};
  // Both entries are saved through A alone; B finds them in the shared records when its cron
  // starts.
  ASSERT_TRUE(a->store.Save(second).ok());
  ASSERT_TRUE(a->store.Save(three).ok());
  ASSERT_TRUE(a->cron.StartCron());
  // B starts later: its "@every 3s" activations fall a second or two after A's.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(b->cron.StartCron());
  std::this_thread::sleep_for(6500ms);
  // Both must have stopped before the log and the job lists are read, or a late activation could
  // appear in one and not in the other.
  a->cron.Stop();
  b->cron.Stop();

  // Groups the claims by entry and time, so two nodes asking for the same firing end up in one
  // list of two.
  std::map<std::pair<std::string, std::int64_t>, std::vector<Claim>> by_activation;
  for (const Claim& claim : claims.All()) by_activation[{claim.cron_id, claim.activation}].push_back(claim);
  std::map<std::string, std::size_t> won;
  int contested = 0;
  for (const auto& [activation, asked] : by_activation) {
    int winners = 0;
    for (const Claim& claim : asked) winners += claim.won;
    // No winner would mean a firing that was lost, and two a firing that ran twice.
    EXPECT_EQ(winners, 1) << activation.first << " at " << activation.second;
    won[activation.first] += static_cast<std::size_t>(winners);
    contested += asked.size() == 2;
    if (activation.first == "each-three") {
      // Activations are aligned to the clock and not to the node's start. With a start at second
      // 100 they fall at 102 and 105, not 103 and 106, which is why nodes started apart still ask
      // for the same ones.
      EXPECT_EQ(activation.second % 3, 0) << activation.second;
    }
  }
  EXPECT_GE(contested, 2) << "both nodes asked for the same activations";
  EXPECT_GE(won["each-second"], 6u);
  EXPECT_GE(won["each-three"], 2u);
  // A runs for about 7.7 s, a span that holds two or three multiples of 3. If each node fired on
  // its own, the total would go beyond that.
  EXPECT_LE(won["each-three"], 3u) << "nodes started apart must not each fire their own activations";
  // Exactly the claims won queued jobs.
  EXPECT_EQ(a->CronJobsOf(every_second) + b->CronJobsOf(every_second), won["each-second"]);
  EXPECT_EQ(a->CronJobsOf(every_three) + b->CronJobsOf(every_three), won["each-three"]);
}

TEST_F(SharedCronTest, ResyncAndReloadFollowEntriesCreatedAndRemovedOnOtherNodes) {
  auto a = StartNode("node-a");
  auto b = StartNode("node-b");
  CronJob nightly{"nightly", "0 2 * * *", "FILE", "/x.js", "", {}, ""};
  CronJob hourly{"hourly", "@hourly", "FILE", "/y.js", "", {}, ""};
  ASSERT_TRUE(a->store.Save(nightly).ok());
  ASSERT_TRUE(b->cron.StartCron());
  EXPECT_EQ(Ids(b->cron.Scheduled()), (std::vector<std::string>{"nightly 0 2 * * *"}));

  // Created, then changed and removed on node A: node B follows at its next resync.
  ASSERT_TRUE(a->store.Save(hourly).ok());
  ASSERT_TRUE(b->cron.Resync());
  EXPECT_EQ(Ids(b->cron.Scheduled()), (std::vector<std::string>{"nightly 0 2 * * *", "hourly @hourly"}));
  ASSERT_TRUE(b->cron.Resync());
  EXPECT_EQ(b->cron.Scheduled().size(), 2u) << "an unchanged entry stays as it is";
  // The ID stays the same and only the schedule changes, so Resync has to compare the contents of
  // entries and not just which IDs exist.
  nightly.CronDef = "0 3 * * *";
  ASSERT_TRUE(a->store.Save(nightly).ok());
  ASSERT_TRUE(a->store.Remove<CronJob>("hourly").ok());
  ASSERT_TRUE(b->cron.Resync());
  EXPECT_EQ(Ids(b->cron.Scheduled()), (std::vector<std::string>{"nightly 0 3 * * *"}));

  // An entry this node's API has just scheduled, whose save has not landed yet, stays.
  CronJob saving{"saving", "@daily", "FILE", "/z.js", "", {}, ""};
  // Schedules the entry in B's memory without storing it, so the next Resync meets an entry that
  // the shared records don't have.
  ASSERT_TRUE(b->cron.AddEntry(saving).ok());
  ASSERT_TRUE(b->cron.Resync());
  EXPECT_EQ(b->cron.Scheduled().size(), 2u);
  ASSERT_TRUE(b->store.Save(saving).ok());
  // Now the entry is both scheduled and stored; it must be recognised as the same one and not be
  // added a second time.
  ASSERT_TRUE(b->cron.Resync());
  EXPECT_EQ(b->cron.Scheduled().size(), 2u);

  // Reload follows one entry.
  ASSERT_TRUE(a->store.Remove<CronJob>("saving").ok());
  ASSERT_TRUE(b->cron.Reload("saving"));
  EXPECT_EQ(Ids(b->cron.Scheduled()), (std::vector<std::string>{"nightly 0 3 * * *"}));
  ASSERT_TRUE(a->store.Save(hourly).ok());
  ASSERT_TRUE(b->cron.Reload("hourly"));
  // The repeated call shows that a second announcement of the same entry doesn't schedule it
  // twice.
  ASSERT_TRUE(b->cron.Reload("hourly"));
  EXPECT_EQ(Ids(b->cron.Scheduled()), (std::vector<std::string>{"nightly 0 3 * * *", "hourly @hourly"}));
  // An ID found neither in the store nor in the schedule counts as success and changes nothing.
  ASSERT_TRUE(b->cron.Reload("never-stored"));
  EXPECT_EQ(b->cron.Scheduled().size(), 2u);
}

TEST_F(SharedCronTest, AnnouncementsReachEveryListeningNode) {
  auto a = StartNode("node-a");
  cluster::PgConnection listener(schema->conninfo(), std::chrono::seconds(10));
  // LISTEN has to come before Announce, as a session doesn't receive notifications sent before it
  // subscribed.
  listener.Exec("LISTEN " + cluster::QuoteIdentifier(a->shared.Channel()));
  a->shared.Announce("new-entry-id");
  std::vector<cluster::PgNotification> got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    // Waits on the connection's socket for up to 100 ms a round, 50 rounds or about 5 s at most,
    // and wakes early when data arrives.
    pollfd p{listener.Socket(), POLLIN, 0};
    ::poll(&p, 1, 100);
    got = listener.TakeNotifications();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, a->shared.Channel());
  EXPECT_EQ(got[0].payload, "new-entry-id");
}

TEST_F(SharedCronTest, OldClaimsAreForgottenAndTooOldActivationsNeverClaimed) {
  std::int64_t now = 1'800'000'000;
  cluster::Database db(schema->conninfo(), 1);
  // Both clocks read the local variable by reference, so changing it moves the time for both nodes
  // at once.
  cluster::SharedCron a(db, "node-a", [&] { return now; });
  cluster::SharedCron b(db, "node-b", [&] { return now; });
  EXPECT_TRUE(a.Claim("c", now));
  EXPECT_FALSE(b.Claim("c", now));
  EXPECT_TRUE(b.Claim("c", now + 60));
  // One second past the retention is refused even though nobody has claimed it: a claim that old
  // may have been pruned, so the table can no longer tell whether it ran.
  EXPECT_FALSE(a.Claim("c", now - cluster::SharedCron::kRetentionSeconds - 1));
  now += cluster::SharedCron::kRetentionSeconds + 30;
  // The first claim is now retention + 30 s old and goes; the one made for 60 s later is retention
  // - 30 s old and stays, hence 1.
  EXPECT_EQ(a.Prune(now), 1);
  // This works out to one second before the first claim's activation. It is retention + 31 s old,
  // so it is refused by its age, with no row left to refuse it.
  EXPECT_FALSE(a.Claim("c", now - cluster::SharedCron::kRetentionSeconds - 31)) << "forgotten: not made up";
}

}  // namespace
}  // namespace ombrix

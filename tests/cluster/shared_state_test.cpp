// The records and administrator tokens that the nodes of a cluster share through the
// PostgreSQL peer. Two objects on one schema stand for two nodes.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "cluster/shared_records.h"
#include "cluster/shared_tokens.h"
#include "store/record_crypto.h"
#include "store/record_store.h"
#include "support/cluster_schema.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using testing::ClusterSchema;
using testing::FindPostgresPeer;
using testing::TempDir;

const Sha256Digest kKey = Sha256("configuration key of the cluster tests");

// Gives the compact JSON of a record, the plaintext to expect when a sealed row is opened by hand.
template <class R>
std::string Text(const R& record) {
  return ToJsonText(RecordToJson(record));
}

// Where a store keeps its records: files in a configuration folder, or the rows of a
// fresh schema in the PostgreSQL peer under a configuration folder that stays empty.
struct FileMedium {
  // Tells the fixture whether to ask for the PostgreSQL peer before the test body runs.
  static constexpr bool kNeedsPeer = false;
  TempDir dir;
  RecordStore Store(const Sha256Digest& key) { return RecordStore(ConfigDir{dir.path()}, key); }
};

struct DatabaseMedium {
  static constexpr bool kNeedsPeer = true;
  TempDir dir;
  std::unique_ptr<ClusterSchema> schema;
  std::unique_ptr<cluster::Database> db;
  std::shared_ptr<cluster::SharedRecords> records;
  // Runs while the fixture is being constructed, before SetUp can check for the peer. Without a
  // running peer it returns early and leaves the three pointers null, so Store must not be called
  // in that state.
  DatabaseMedium() {
    testing::PostgresPeer peer = FindPostgresPeer();
    if (!peer.running) return;
    schema = std::make_unique<ClusterSchema>(peer);
    db = std::make_unique<cluster::Database>(schema->conninfo(), 2);
    records = std::make_shared<cluster::SharedRecords>(*db, ConfigDir{dir.path()});
  }
  // Stores made from one medium share the same records object, so two stores with different keys
  // look at the same rows.
  RecordStore Store(const Sha256Digest& key) { return RecordStore(ConfigDir{dir.path()}, key, {}, records); }
};

// Runs the same test bodies against each medium, so that file storage and database storage are
// held to one contract, down to error codes and messages.
template <class M>
class EveryMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (M::kNeedsPeer) OMBRIX_REQUIRE_PEER(FindPostgresPeer());
  }
  M medium;
};
using Media = ::testing::Types<FileMedium, DatabaseMedium>;
TYPED_TEST_SUITE(EveryMedium, Media);

TYPED_TEST(EveryMedium, SavesLoadsListsGuardsAndRemovesRecords) {
  RecordStore store = this->medium.Store(kKey);
  // On a medium that has never been written to, the listing may be empty or may report kNotFound;
  // both are accepted here.
  StoreResult<std::vector<std::filesystem::path>> none = store.Files<SecretObj>();
  EXPECT_TRUE(none.ok() ? none->empty() : none.status().code() == StoreErrc::kNotFound);

  ASSERT_TRUE(store.Save(SecretObj{"db-password", "s3cr3t"}).ok());
  ASSERT_TRUE(store.Save(AdminObj{"admin", "verifier"}).ok());
  EXPECT_EQ(store.Load<SecretObj>("db-password")->Secret, "s3cr3t");
  EXPECT_TRUE(store.Exists<SecretObj>("db-password"));
  EXPECT_FALSE(store.Exists<AdminObj>("db-password")) << "kinds do not share folders";

  // The refusal must leave the stored value alone and name the kind of record in its message.
  // UpdateIfExists is the mirror case: it replaces an existing record and refuses a missing one
  // with kNotExisting.
  StoreStatus refused = store.SaveIfNotExists(SecretObj{"db-password", "other"});
  EXPECT_EQ(refused.code(), StoreErrc::kAlreadyExists);
  EXPECT_EQ(refused.message(), "Secret already exists, cannot overwrite");
  ASSERT_TRUE(store.UpdateIfExists(SecretObj{"db-password", "rotated"}).ok());
  EXPECT_EQ(store.Load<SecretObj>("db-password")->Secret, "rotated");
  StoreStatus missing = store.UpdateIfExists(SecretObj{"smtp", "x"});
  EXPECT_EQ(missing.code(), StoreErrc::kNotExisting);
  EXPECT_FALSE(store.Exists<SecretObj>("smtp")) << "a refused update writes nothing";
  ASSERT_TRUE(store.SaveIfNotExists(SecretObj{"smtp", "x"}).ok());

  // Listings give paths that LoadUsingFilename takes, as callers use them.
  StoreResult<std::vector<std::filesystem::path>> files = store.Files<SecretObj>();
  ASSERT_TRUE(files.ok()) << files.status().message();
  ASSERT_EQ(files->size(), 2u);
  std::set<std::string> names;
  for (const auto& file : *files) names.insert(store.LoadUsingFilename<SecretObj>(file)->Name);
  EXPECT_EQ(names, (std::set<std::string>{"db-password", "smtp"}));
  // The database medium gives paths of the same shape, below its configuration folder, though no
  // file exists there. Callers can thus handle listings alike for both media.
  EXPECT_EQ(files->front().parent_path(), this->medium.dir.path() / "cfg/meta");
  EXPECT_EQ(store.List<SecretObj>()->size(), 2u);

  // A cron entry is named by its ID, which Load takes back from the path.
  CronJob cron{"", "@daily", "FILE", "a.js", "", {}, ""};
  // The cron entry goes in with a blank first field. The check below reads cron.ID after the save,
  // so the caller's object and the stored record have to agree on the ID.
  ASSERT_TRUE(store.Save(cron).ok());
  EXPECT_EQ(store.List<CronJob>()->at(0).ID, cron.ID);
  // A name that would climb out of the record folder is refused as a bad name, which is a
  // different answer from a record that is merely absent.
  EXPECT_EQ(store.Load<CronJob>("../x").status().code(), StoreErrc::kBadName);

  ASSERT_TRUE(store.Remove<SecretObj>("db-password").ok());
  EXPECT_FALSE(store.Exists<SecretObj>("db-password"));
  // Removing twice is reported, not ignored: the second call finds nothing and says so.
  EXPECT_EQ(store.Remove<SecretObj>("db-password").code(), StoreErrc::kNotFound);
  EXPECT_EQ(store.Load<SecretObj>("db-password").status().code(), StoreErrc::kNotFound);
  EXPECT_EQ(store.List<SecretObj>()->size(), 1u);

  EXPECT_FALSE(store.IsInit());
  EXPECT_EQ(store.LoadInit().status().code(), StoreErrc::kNotFound);
  // A whole number of seconds, so the equality below does not depend on how fractions survive the
  // stored form.
  const Instant at = Clock::time_point(std::chrono::seconds(1'700'000'000));
  ASSERT_TRUE(store.Save(InitObj{at}).ok());
  EXPECT_TRUE(store.IsInit());
  EXPECT_EQ(store.LoadInit()->InitTime, at);
}

// Two stores on one medium differ only in their key. A record sealed by the first is present for
// the second but fails authentication, so loading it gives kUnreadable and not kNotFound.
TYPED_TEST(EveryMedium, AnotherKeyCannotOpenTheRecords) {
  RecordStore store = this->medium.Store(kKey);
  RecordStore foreign = this->medium.Store(Sha256("another key"));
  ASSERT_TRUE(store.Save(SecretObj{"name", "value"}).ok());
  StoreResult<SecretObj> opened = foreign.Load<SecretObj>("name");
  EXPECT_EQ(opened.status().code(), StoreErrc::kUnreadable);
  EXPECT_EQ(opened.status().message(), "cipher: message authentication failed");
  EXPECT_TRUE(foreign.List<SecretObj>()->empty()) << "records that do not open are left out";
  // An unreadable record counts as missing and may be replaced.
  ASSERT_TRUE(foreign.SaveIfNotExists(SecretObj{"name", "new"}).ok());
  EXPECT_EQ(foreign.Load<SecretObj>("name")->Secret, "new");
}

// Gives each test a schema with two separate Database objects on it, one per node. Whatever one
// node learns of the other has to pass through the tables.
class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBRIX_REQUIRE_PEER(FindPostgresPeer());
    schema = std::make_unique<ClusterSchema>(FindPostgresPeer());
    node_a = std::make_unique<cluster::Database>(schema->conninfo(), 2);
    node_b = std::make_unique<cluster::Database>(schema->conninfo(), 2);
  }
  // Every byte of a table, as the text a dump of it would hold.
  std::string Dump(const std::string& table) {
    // Uses a connection of its own, outside both nodes, so it sees only what they have committed.
    cluster::PgConnection conn(schema->conninfo(), std::chrono::seconds(10));
    // Casting the whole row to text takes in every column at once; bytea columns appear in it as
    // hex digits.
    cluster::PgResult rows = conn.Exec("SELECT t::text FROM " + table + " t");
    std::string out;
    for (int row = 0; row < rows.Rows(); ++row) out += rows.Text(row, 0) + "\n";
    return out;
  }
  // `text` as a bytea column's text form shows it.
  static std::string AsByteaText(const std::string& text) {
    // Writes two lowercase digits per byte, high half first: 'S' is 0x53, so c >> 4 gives 5 and c
    // & 15 gives 3. The loop variable is unsigned because a negative char would index outside the
    // digits.
    std::string hex;
    for (unsigned char c : text) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }

  std::unique_ptr<ClusterSchema> schema;
  // Declared after the schema, so both databases are destroyed before the schema object they were
  // opened on.
  std::unique_ptr<cluster::Database> node_a, node_b;
};

TEST_F(SharedStateTest, NodesShareRecordsThatTheDatabaseHoldsOnlySealed) {
  TempDir dir_a, dir_b;
  RecordStore a(ConfigDir{dir_a.path()}, kKey, {},
                std::make_shared<cluster::SharedRecords>(*node_a, ConfigDir{dir_a.path()}));
  RecordStore b(ConfigDir{dir_b.path()}, kKey, {},
                std::make_shared<cluster::SharedRecords>(*node_b, ConfigDir{dir_b.path()}));
  const SecretObj secret{"payroll-sftp-password", "Tr0ub4dor&3-clear-text"};
  ASSERT_TRUE(a.Save(secret).ok());
  ASSERT_TRUE(a.Save(AdminObj{"alice-the-admin", "verifier-of-alice"}).ok());
  EXPECT_EQ(b.Load<SecretObj>(secret.Name)->Secret, secret.Secret) << "node B reads what node A saved";
  ASSERT_TRUE(b.Remove<AdminObj>("alice-the-admin").ok());
  EXPECT_FALSE(a.Exists<AdminObj>("alice-the-admin"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_a.path())) << "nothing goes to the configuration folder";

  // Rows by folder and file name, holding exactly the sealed compact JSON of the record.
  cluster::PgConnection conn(schema->conninfo(), std::chrono::seconds(10));
  cluster::PgResult rows = conn.Exec("SELECT folder, name, sealed FROM ombrix_records");
  // Only the secret is left, since node B removed the administrator above. The checks that follow
  // read row 0 and need it to exist, hence the assertion that stops the test.
  ASSERT_EQ(rows.Rows(), 1);
  EXPECT_EQ(rows.Text(0, 0), "cfg/meta");
  // The name column holds a digest of the record name, so the name itself cannot be read from the
  // table either.
  EXPECT_EQ(rows.Text(0, 1), Sha256str(secret.Name));
  // Opens the column directly with the key, bypassing the store, which pins down the stored format
  // and not just a round trip.
  EXPECT_EQ(AesGcmOpen(kKey, rows.Bytes(0, 2)), Text(secret));

  const std::string dump = Dump("ombrix_records");
  // The field names are searched for as well as the values, since JSON stored in clear would show
  // its keys. Each text is tried as plain characters and as hex, because a bytea column would hide
  // a plain match.
  for (const std::string& clear : {secret.Name, secret.Secret, std::string("Secret"), std::string("Name")}) {
    EXPECT_EQ(dump.find(clear), std::string::npos) << clear;
    EXPECT_EQ(dump.find(AsByteaText(clear)), std::string::npos) << clear;
  }
}

TEST_F(SharedStateTest, ALogoutOnOneNodeHoldsOnTheOther) {
  cluster::SharedTokens a(*node_a), b(*node_b);
  // Unix seconds that fall in the year 2096, so the token does not expire during the test under
  // the real clock.
  const std::int64_t exp = 4'000'000'000;
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.token-of-alice.signature";
  a.Issued(token, {.name = "alice", .admin = true, .exp = exp});
  EXPECT_FALSE(a.IsRevoked(token));
  EXPECT_FALSE(b.IsRevoked(token));
  a.Revoke(token, {.name = "alice", .admin = true, .exp = exp});
  EXPECT_TRUE(a.IsRevoked(token));
  EXPECT_TRUE(b.IsRevoked(token)) << "node B refuses the token node A logged out";

  // A token B never saw issued (it came from A) is revoked on B as well.
  const std::string other = "eyJhbGciOiJIUzI1NiJ9.second-token.signature";
  // No Issued call came before this one, so Revoke has to record the token by itself and cannot
  // rely on marking an existing row.
  b.Revoke(other, {.name = "bob", .admin = true, .exp = exp});
  EXPECT_TRUE(a.IsRevoked(other));

  const std::string dump = Dump("ombrix_tokens");
  EXPECT_EQ(dump.find("token-of-alice"), std::string::npos) << "tokens are kept only as digests";
  // Finding the digest shows that the token's row is in the dump; without this the search for the
  // clear token could pass on an empty table.
  EXPECT_NE(dump.find(cluster::SharedTokens::DigestOf(token)), std::string::npos);
}

TEST_F(SharedStateTest, RevokingAllTokensOfAnAdministratorReachesEveryNode) {
  cluster::SharedTokens a(*node_a), b(*node_b);
  const std::int64_t exp = 4'000'000'000;
  a.Issued("alice-1", {.name = "alice", .admin = true, .exp = exp});
  b.Issued("alice-2", {.name = "alice", .admin = true, .exp = exp});
  a.Issued("bob-1", {.name = "bob", .admin = true, .exp = exp});
  // Counts both of alice's tokens though a different node issued each. The count covers only
  // tokens newly revoked, so a repeat gives 0.
  EXPECT_EQ(b.RevokeAllOf("alice"), 2u);
  EXPECT_EQ(b.RevokeAllOf("alice"), 0u) << "already revoked";
  EXPECT_TRUE(a.IsRevoked("alice-1"));
  EXPECT_TRUE(a.IsRevoked("alice-2"));
  EXPECT_FALSE(a.IsRevoked("bob-1"));
  // A token the ledger has no record of does not count as revoked; that is the answer for unknown
  // tokens in general, not a sign of validity.
  EXPECT_FALSE(a.IsRevoked("never-issued"));
}

TEST_F(SharedStateTest, ExpiredTokensArePrunedNowAndThen) {
  std::int64_t now = 1'800'000'000;
  // The clock captures now by reference, so changing the variable below moves time for this node
  // without any waiting.
  cluster::SharedTokens a(*node_a, [&] { return now; });
  a.Issued("current", {.name = "alice", .admin = true, .exp = now + 3600});  // prunes: nothing yet
  // Within the minute after a pruning nothing is pruned.
  a.Issued("old", {.name = "alice", .admin = true, .exp = now - 1});
  // Revoked and merely issued tokens both go in already expired by one second, to show that
  // pruning drops the two alike.
  a.Revoke("old-revoked", {.name = "alice", .admin = true, .exp = now - 1});
  EXPECT_NE(Dump("ombrix_tokens").find(cluster::SharedTokens::DigestOf("old")), std::string::npos);
  // 61 seconds after the first pruning the minute is over, so the next Issued call prunes again.
  // "current" still has 3600 - 61 = 3539 seconds left and stays.
  now += 61;
  a.Issued("later", {.name = "alice", .admin = true, .exp = now + 3600});
  const std::string dump = Dump("ombrix_tokens");
  EXPECT_EQ(dump.find(cluster::SharedTokens::DigestOf("old")), std::string::npos);
  EXPECT_EQ(dump.find(cluster::SharedTokens::DigestOf("old-revoked")), std::string::npos);
  EXPECT_NE(dump.find(cluster::SharedTokens::DigestOf("current")), std::string::npos);
}

TEST_F(SharedStateTest, EveryNodeSignsWithTheOneSecretTheFirstNodeSealed) {
  const std::string first = cluster::SharedSigningSecret(*node_a, kKey);
  EXPECT_EQ(first.size(), 44u);
  // Node B must read the stored secret and not create its own; otherwise each node would refuse
  // the tokens the other signed.
  EXPECT_EQ(cluster::SharedSigningSecret(*node_b, kKey), first);
  EXPECT_EQ(cluster::SharedSigningSecret(*node_a, kKey), first) << "a restart keeps it";
  const std::string dump = Dump("ombrix_secrets");
  EXPECT_EQ(dump.find(first), std::string::npos);
  EXPECT_EQ(dump.find(AsByteaText(first)), std::string::npos);
  // A node with the wrong key gets an exception. Replacing the secret it cannot open would
  // invalidate what the other nodes sign.
  EXPECT_THROW(cluster::SharedSigningSecret(*node_b, Sha256("a node with another key")), std::runtime_error);
}

}  // namespace
}  // namespace ombrix

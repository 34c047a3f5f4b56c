// AzureClient against the Azurite peer: Connect and Close with their records, a key that
// is not base64, and the folder rules of a store without folder markers: any folder path
// lists, MakeDir writes nothing, RenDir is refused, DelDir deletes nothing and refuses two
// entries, DelTree deletes the blobs below and counts them.
#include "remote/objstore/azure_client.h"

#include <unistd.h>

#include <thread>

#include "azure_test_support.h"
#include "bucket_test_support.h"
#include "core/config_dir.h"
#include "core/crypto.h"
#include "library/dir_diff.h"
#include "library/remote_watcher.h"
#include "remote/client_options.h"
#include "remote/objstore/azure_connection_string.h"
#include "remote/objstore/bucket_member.h"
#include "store/record_store.h"
#include "support/temp_dir.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

using remote::objstore::AzureClient;

std::vector<std::string> Names(const std::vector<DirList>& entries) {
  std::vector<std::string> names;
  for (const DirList& entry : entries) names.push_back(entry.Name + (entry.Type == "DIR" ? "*" : ""));
  return names;
}

class AzureClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindAzurePeer();
    OMBRIX_REQUIRE_AZURE(peer_);
    const long created = CreateContainer(peer_, peer_.container);
    ASSERT_TRUE(created == 201 || created == 409) << created;
    static int counter = 0;
    root_ = "/client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    auto bucket = remote::objstore::OpenAzureBucket(PeerConfig(peer_));
    ASSERT_TRUE(bucket.ok()) << bucket.error();
    bucket_ = std::move(bucket.value());
    client_ = NewClient();
    ASSERT_TRUE(client_->Connect(job_)) << job_.last_error;
  }

  std::unique_ptr<AzureClient> NewClient() {
    auto client = std::make_unique<AzureClient>(job_);
    client->Container = peer_.container;
    client->AccountName = peer_.account;
    client->AccountKey = peer_.key;
    client->Endpoint = peer_.endpoint;
    return client;
  }

  void PutBlob(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(Put(*bucket_, root_.substr(1) + "/" + relative, content).ok());
  }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  AzurePeer peer_;
  std::string root_;
  TestJob job_;
  std::unique_ptr<remote::Bucket> bucket_;
  std::unique_ptr<AzureClient> client_;
};

TEST_F(AzureClientTest, ConnectAndCloseReportTheirRecords) {
  OrderedJson connected = job_.Records("AZURE-CONNECT").back();
  EXPECT_EQ(connected["status"], 200);
  EXPECT_EQ(connected["container"], peer_.container);
  EXPECT_EQ(connected["accountName"], peer_.account);
  EXPECT_EQ(connected["message"], "connected to Azure storage");
  EXPECT_EQ(job_.Tail().back(), "Connected to Azure:" + peer_.container);

  EXPECT_TRUE(client_->Close(job_));
  EXPECT_EQ(job_.Records("AZURE-CLOSE").back()["message"], "Azure connection closed");
  EXPECT_EQ(job_.Tail().back(), "Azure connection closed");
  EXPECT_FALSE(client_->Close(job_));
  EXPECT_EQ(job_.Tail().back(), "ERROR: Clould not close Azure connection");

  // A key that is not base64 fails Connect before the service is contacted.
  auto bad = NewClient();
  bad->AccountKey = "not base64!";
  EXPECT_FALSE(bad->Connect(job_));
  EXPECT_EQ(job_.Records("AZURE-CONNECT").back()["status"], 412);
  EXPECT_EQ(job_.last_error, "the account key is not valid base64");
  EXPECT_EQ(job_.Tail().back(), "ERROR: Could not connect to Azure:" + peer_.container +
                                    " (the account key is not valid base64)");
  for (const std::string& line : job_.Tail()) EXPECT_EQ(line.find(peer_.key), std::string::npos) << line;
}

// Folders known only from key prefixes carry one fixed time, whatever the blobs below
// them: listings taken at different moments compare equal, and a RemoteWatcher over the
// client reports the new blob alone.
TEST_F(AzureClientTest, PrefixFoldersHaveOneFixedTimeSoListingsCompareEqual) {
  PutBlob("made/one.txt", "1");
  library::RemoteWatcher watcher(*client_);
  watcher.WatchDir(root_, true);
  watcher.Start(job_, {});
  std::vector<DirList> before = client_->ListDirR(job_, root_, remote::kListAll);
  ASSERT_EQ(Names(before), (std::vector<std::string>{Path("made") + "*", Path("made/one.txt")}));
  EXPECT_EQ(before[0].TimeStamp, remote::objstore::kPrefixFolderTime);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the store's times are whole seconds
  PutBlob("made/two.txt", "2");
  std::vector<DirList> after = client_->ListDirR(job_, root_, remote::kListAll);
  std::vector<std::string> changes;
  for (const library::Notification& n : library::ComputeDiffForNotif(after, before, 0))
    changes.push_back(n.Event + " " + n.Object);
  EXPECT_EQ(changes, std::vector<std::string>{"CREATE " + Path("made/two.txt")});
  std::vector<library::Notification> events = watcher.Events(job_, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event + " " + events[0].Object, "CREATE " + Path("made/two.txt"));
  EXPECT_EQ(job_.Record().RemoteWatcherEvents, 1);
}

TEST_F(AzureClientTest, FoldersAreOnlyPrefixes) {
  // A folder that does not exist lists empty, successfully.
  EXPECT_TRUE(client_->ListDir(job_, Path("nothing"), remote::kListAll).empty());
  EXPECT_EQ(job_.Records("LISTDIR").back()["status"], 200);
  EXPECT_EQ(job_.Tail().back(), "Received directory list: 0 items");

  // MakeDir writes nothing: the folder shows once a blob is below it.
  ASSERT_TRUE(client_->MakeDir(job_, Path("made")));
  EXPECT_TRUE(client_->ListDir(job_, root_, remote::kListAll).empty());
  PutBlob("made/one.txt", "1");
  PutBlob("top.txt", "top");
  EXPECT_EQ(Names(client_->ListDir(job_, root_, remote::kListAll)),
            (std::vector<std::string>{Path("made") + "*", Path("top.txt")}));

  // RenDir is refused.
  EXPECT_FALSE(client_->RenDir(job_, Path("made"), Path("other")));
  EXPECT_EQ(job_.last_error, "Azure does not support renaming directories");
  OrderedJson refused = job_.Records("RENAME").back();
  EXPECT_EQ(refused["status"], 400);
  EXPECT_EQ(refused["message"], "ERROR: Azure does not support renaming directories");
  // The line has no space after "!!": the job log keeps it without its first three characters.
  EXPECT_EQ(job_.Tail().back(), "RROR: Azure does not support renaming directories");

  // DelDir of one entry deletes nothing; of two it fails.
  EXPECT_TRUE(client_->DelDir(job_, Path("made")));
  EXPECT_TRUE(client_->Stat(job_, Path("made/one.txt")).Exists);
  PutBlob("made/two.txt", "2");
  EXPECT_FALSE(client_->DelDir(job_, Path("made")));
  EXPECT_EQ(job_.last_error, "cannot delete non-empty directory with DelDir");

  // DelTree deletes the blobs of the whole tree, no folder key, and counts the blobs.
  PutBlob("made/deep/three.txt", "3");
  EXPECT_TRUE(client_->DelTree(job_, Path("made")));
  EXPECT_EQ(job_.Tail().back(), "Directory tree [" + Path("made") + "] removed, [3] objects deleted");
  EXPECT_EQ(Names(client_->ListDir(job_, root_, remote::kListAll)),
            (std::vector<std::string>{Path("top.txt")}));
}

// WithPath downloads count the folders of the object key: no empty element before the
// first named folder.
TEST_F(AzureClientTest, DownloadWithPathCountsFromTheFirstNamedFolder) {
  PutBlob("sub/f.txt", "payload");
  TempDir local;
  ASSERT_TRUE(client_->DownloadWithPath(job_, Path("sub/*.txt"), local.path().string(), 1))
      << job_.last_error;
  EXPECT_EQ(ReadFile(local.path() / "sub/f.txt"), "payload");
  ASSERT_TRUE(client_->DownloadWithPath(job_, Path("sub/*.txt"), (local.path() / "all").string(), 0));
  EXPECT_EQ(ReadFile(local.path() / "all" / root_.substr(1) / "sub/f.txt"), "payload");
}

// The account key can come from a stored secret; without an Endpoint the connection
// string of the environment names the service and fills the empty account and key.
TEST_F(AzureClientTest, KeyFromSecretAndConnectionStringOfTheEnvironment) {
  TempDir dir;
  RecordStore records(ConfigDir{dir.path()}, Sha256("key"));
  ASSERT_TRUE(records.Save(SecretObj{"azure", peer_.key}).ok());
  job_.store = &records;
  auto from_secret = NewClient();
  from_secret->AccountKey = "not base64!";  // ignored: the secret is named
  from_secret->AccountKeyFromSecret = "azure";
  EXPECT_TRUE(from_secret->Connect(job_)) << job_.last_error;
  from_secret->ListDir(job_, root_, remote::kListAll);
  EXPECT_EQ(job_.Records("LISTDIR").back()["status"], 200);
  auto missing_secret = NewClient();
  missing_secret->AccountKeyFromSecret = "none";
  EXPECT_FALSE(missing_secret->Connect(job_));
  EXPECT_EQ(job_.last_error, "the account key is not valid base64");

  struct Environment {
    explicit Environment(const std::string& value) {
      ::setenv(remote::objstore::kAzureConnectionStringVariable, value.c_str(), 1);
    }
    ~Environment() { ::unsetenv(remote::objstore::kAzureConnectionStringVariable); }
  };
  const std::string upload = root_.substr(1) + "/env.txt";
  ASSERT_TRUE(Put(*bucket_, upload, "from env").ok());
  {
    Environment env("DefaultEndpointsProtocol=http;AccountName=" + peer_.account +
                    ";AccountKey=" + peer_.key + ";BlobEndpoint=" + peer_.endpoint + ";");
    AzureClient by_env(job_);
    by_env.Container = peer_.container;
    ASSERT_TRUE(by_env.Connect(job_)) << job_.last_error;
    EXPECT_TRUE(by_env.Stat(job_, "/" + upload).Exists);
    // The script's own fields come first: a wrong name of its own is used and fails.
    AzureClient own_name(job_);
    own_name.Container = peer_.container;
    own_name.AccountName = "otheraccount";
    ASSERT_TRUE(own_name.Connect(job_));
    EXPECT_FALSE(own_name.Stat(job_, "/" + upload).Exists);
  }
  {
    Environment env("AccountName=" + peer_.account + ";BlobEndpoint;AccountKey=" + peer_.key);
    AzureClient malformed(job_);
    malformed.Container = peer_.container;
    EXPECT_FALSE(malformed.Connect(job_));
    EXPECT_EQ(job_.last_error,
              "AZURE_STORAGE_CONNECTION_STRING: connection string: every part must be Key=Value");
    for (const std::string& line : job_.Tail()) EXPECT_EQ(line.find(peer_.key), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ombrix::testing

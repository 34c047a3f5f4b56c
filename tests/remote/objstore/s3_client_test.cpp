// S3Client's own vocabulary against the s3rver peer: Connect and Close with their
// records, endpoint and credentials from the environment, listings by key with the marker
// check, folders by markers, renames by copy and delete, DelDir, DelTree, Stat, time
// metadata; the failure lines of a wrong secret, a missing bucket and an unreachable
// endpoint; and interoperability with the AWS command-line client on the same server.
#include "remote/objstore/s3_client.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/client_options.h"
#include "remote/objstore/bucket_member.h"
#include "s3_test_support.h"
#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

using remote::objstore::S3Client;

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied into a string before
  // the change, because setenv may invalidate the pointer getenv returned, and nullopt keeps "was
  // unset" apart from "was empty".
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Restores in list order, so a name must appear only once per instance: a second entry would
  // have saved the value set by the first and would put that back last.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Marks folders with a trailing "*", so that one vector comparison checks name, type and order
// together: a folder "/p/sub" becomes "/p/sub*", a file stays as it is.
std::vector<std::string> Names(const std::vector<DirList>& entries) {
  std::vector<std::string> names;
  for (const DirList& entry : entries) names.push_back(entry.Name + (entry.Type == "DIR" ? "*" : ""));
  return names;
}

// Gives each test a connected client_ on the peer, a prefix root_ to work under, and the AWS
// command-line client as a second view of the same bucket. Since client_ was set up through
// S3Client's own fields, tests that need other settings build their own client.
class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindS3Peer();
    OMBRIX_REQUIRE_S3(peer_);
    // The leading slash makes root_ a path for S3Client; Key() strips it again for object keys.
    root_ = "/" + UniquePrefix("client");
    client_ = NewClient();
    ASSERT_TRUE(client_->Connect(job_)) << job_.last_error;
  }

  // Returns the client not yet connected, so that a caller can change a field before Connect.
  std::unique_ptr<S3Client> NewClient() {
    auto client = std::make_unique<S3Client>(job_);
    client->Region = peer_.region;
    client->Bucket = peer_.bucket;
    client->APIKeyID = peer_.key_id;
    client->APIKeySecret = peer_.secret;
    client->Endpoint = peer_.endpoint;
    return client;
  }

  // Writes an object as other tools do: one plain PUT, no folder markers.
  void PutObject(const std::string& key, const std::string& content) {
    // The counter gives each body its own local file, so a later put in the same test never
    // overwrites an earlier one.
    std::filesystem::path file = local_.Write("put/" + std::to_string(puts_++), content);
    // A failed ASSERT here leaves only this helper, not the calling test, which runs on with the
    // failure recorded.
    ASSERT_TRUE(Aws({"s3api", "put-object", "--bucket", peer_.bucket, "--key", key, "--body", file.string()}))
        << last_aws_;
  }

  // The AWS command-line client on the peer; false (with its output in last_aws_) on failure.
  bool Aws(std::vector<std::string> args) {
    // The global options go in front of the caller's arguments, so callers pass only the
    // subcommand and its own options.
    args.insert(args.begin(),
                {"aws", "--endpoint-url", peer_.endpoint, "--region", peer_.region, "--output", "json"});
    // Pointing both configuration files at /dev/null keeps the profile of whoever runs the tests
    // from changing region, keys or output.
    ProcessResult run = RunProcess(args, local_.path(),
                                   {{"AWS_ACCESS_KEY_ID", peer_.key_id},
                                    {"AWS_SECRET_ACCESS_KEY", peer_.secret},
                                    {"AWS_CONFIG_FILE", "/dev/null"},
                                    {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}});
    // Standard error is appended so that failure messages are complete. A caller that parses
    // last_aws_ as JSON therefore depends on a successful command having written nothing there.
    last_aws_ = run.out + run.err;
    return run.exit_code == 0;
  }

  bool HaveAws() { return Aws({"--version"}); }

  // Object keys carry no leading slash while S3Client paths do: with root_ "/p", Key("a/b") is
  // "p/a/b" and Path("a/b") is "/p/a/b".
  std::string Key(const std::string& relative) const { return root_.substr(1) + "/" + relative; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  S3Peer peer_;
  std::string root_;
  TestJob job_;
  TempDir local_;
  // Declared after job_, which is passed to its constructor, so it is destroyed before job_.
  std::unique_ptr<S3Client> client_;
  int puts_ = 0;
  std::string last_aws_;
};

TEST_F(S3ClientTest, ConnectAndCloseReportTheirRecords) {
  // The record comes from the Connect in SetUp, the only one so far in this test.
  OrderedJson connected = job_.Records("S3-CONNECT").back();
  EXPECT_EQ(connected["status"], 200);
  EXPECT_EQ(connected["region"], peer_.region);
  EXPECT_EQ(connected["bucket"], peer_.bucket);
  EXPECT_EQ(connected["apikey"], peer_.key_id);
  EXPECT_EQ(connected["message"], "connected to S3 storage");
  EXPECT_EQ(job_.Tail().back(), "Connected to S3:" + peer_.region + "/" + peer_.bucket);

  EXPECT_TRUE(client_->Close(job_));
  EXPECT_EQ(job_.Records("S3-CLOSE").back()["message"], "S3 connection closed");
  EXPECT_EQ(job_.Tail().back(), "S3 connection closed");
  // Once closed, the client answers a listing with an empty vector and an error text, and a second
  // Close returns false.
  EXPECT_TRUE(client_->ListDir(job_, "/", remote::kListAll).empty());
  EXPECT_FALSE(job_.last_error.empty());
  EXPECT_FALSE(client_->Close(job_));
  EXPECT_EQ(job_.Tail().back(), "ERROR: Clould not close S3 connection");
}

TEST_F(S3ClientTest, EndpointAndCredentialsComeFromTheEnvironmentWhenNotSet) {
  {
    // The two null entries matter as much as the others: AWS_ENDPOINT_URL_S3 is the more specific
    // setting in AWS tools, and a leftover session token would not belong to the peer's keys. The
    // enclosing block restores everything before the failure cases start.
    ScopedEnv env{{"AWS_ENDPOINT_URL", peer_.endpoint.c_str()},
                  {"AWS_ENDPOINT_URL_S3", nullptr},
                  {"AWS_ACCESS_KEY_ID", peer_.key_id.c_str()},
                  {"AWS_SECRET_ACCESS_KEY", peer_.secret.c_str()},
                  {"AWS_SESSION_TOKEN", nullptr}};
    S3Client client(job_);
    client.Region = peer_.region;
    client.Bucket = peer_.bucket;
    ASSERT_TRUE(client.Connect(job_)) << job_.last_error;
    // A successful Connect does not yet show that the keys are accepted, so a folder is written
    // and read back on the server.
    EXPECT_TRUE(client.MakeDir(job_, Path("env"))) << job_.last_error;
    EXPECT_TRUE(client.Stat(job_, Path("env")).Exists);
  }
  // One refused configuration; error is a fragment that must occur in last_error.
  struct Case {
    const char* what;
    std::string endpoint;
    bool allow_plain_http;
    const char* key_id;
    const char* error;
  };
  // Each row breaks one thing. The rows about the endpoint supply a key id so that missing
  // credentials cannot be the reason for failing, and the credentials row uses the peer's working
  // endpoint.
  const Case cases[] = {
      {"plain http elsewhere", "http://s3.example.com", false, "S3RVER", "not loopback"},
      {"no credentials anywhere", peer_.endpoint, false, "", "no credentials"},
      {"not a URL", "127.0.0.1:4569", false, "S3RVER", "must start with http:// or https://"},
  };
  // Stays in force to the end of the test; otherwise the empty key id in the second row could be
  // filled from the runner's environment.
  ScopedEnv no_keys{{"AWS_ACCESS_KEY_ID", nullptr}, {"AWS_SECRET_ACCESS_KEY", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3Client client(job_);
    client.Region = peer_.region;
    client.Bucket = peer_.bucket;
    client.Endpoint = c.endpoint;
    client.AllowPlainHttp = c.allow_plain_http;
    client.APIKeyID = c.key_id;
    // A recognisable text that the loop at the end searches for. It is also set in the row with
    // the empty key id, so a secret without an id has to count as no credentials.
    client.APIKeySecret = "TOP-SECRET-VALUE";
    EXPECT_FALSE(client.Connect(job_));
    EXPECT_NE(job_.last_error.find(c.error), std::string::npos) << job_.last_error;
    OrderedJson record = job_.Records("S3-CONNECT").back();
    EXPECT_EQ(record["status"], 412);
    EXPECT_EQ(record["message"], job_.last_error);
    EXPECT_EQ(job_.Tail().back(), "ERROR: Could not connect to S3:" + peer_.region + "/" + peer_.bucket +
                                      " (" + job_.last_error + ")");
  }
  // Dumping the whole record covers every field, including nested ones, and not just the message.
  for (const OrderedJson& record : job_.log.records())
    EXPECT_EQ(record.dump().find("TOP-SECRET"), std::string::npos);
}

TEST_F(S3ClientTest, StoreFailuresGiveThePartsLinesWithTheStoresText) {
  const int closed_port = FreeLoopbackPort();
  // A change applied to a fresh client before Connect, and the fragment of error text it must lead
  // to. std::function is needed because one of the lambdas captures the port.
  struct Case {
    const char* what;
    std::function<void(S3Client&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"wrong secret", [](S3Client& c) { c.APIKeySecret = "TOP-SECRET-WRONG"; }, "SignatureDoesNotMatch"},
      {"missing bucket", [](S3Client& c) { c.Bucket = "no-such-bucket"; }, "NoSuchBucket"},
      {"unreachable endpoint",
       [&](S3Client& c) { c.Endpoint = "http://127.0.0.1:" + std::to_string(closed_port); },
       "no answer from"},
  };
  TempDir upload;
  std::ofstream(upload.path() / "f.txt") << "data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<S3Client> client = NewClient();
    c.change(*client);
    ASSERT_TRUE(client->Connect(job_));  // the store is first contacted by the next operation
    // Cleared so that text left by an earlier case or step cannot satisfy the search below.
    job_.last_error.clear();
    EXPECT_TRUE(client->ListDir(job_, "/", remote::kListAll).empty());
    EXPECT_NE(job_.last_error.find(c.error), std::string::npos) << job_.last_error;
    OrderedJson record = job_.Records("LISTDIR").back();
    // The status tells which operation failed, not why: all three causes give 404 for a listing
    // and 503 for an upload. The cause is found in last_error and the record's message, while the
    // log line stays general.
    EXPECT_EQ(record["status"], 404);
    EXPECT_EQ(record["message"], job_.last_error);
    EXPECT_EQ(job_.Tail().back(), "ERROR: Could not acquire list of [/]");

    job_.last_error.clear();
    EXPECT_FALSE(client->Upload(job_, (upload.path() / "f.txt").string(), Path("up")));
    EXPECT_NE(job_.last_error.find(c.error), std::string::npos) << job_.last_error;
    EXPECT_EQ(job_.Records("PUT").back()["status"], 503);
  }
  for (const OrderedJson& record : job_.log.records())
    EXPECT_EQ(record.dump().find("TOP-SECRET"), std::string::npos);
  for (const std::string& line : job_.Tail()) EXPECT_EQ(line.find("TOP-SECRET"), std::string::npos);
}

TEST_F(S3ClientTest, ListingsNameEntriesByKeyAndRequireTheMarker) {
  // Creates the markers for docs/ and docs/sub/, which is what makes both listable below.
  ASSERT_TRUE(client_->MakeDir(job_, Path("docs/sub")));
  PutObject(Key("docs/a.pdf"), "pdf-a");
  PutObject(Key("docs/b.txt"), "txt-b");
  PutObject(Key("docs/sub/c.pdf"), "pdf-c");
  PutObject(Key("docs/implicit/d.pdf"), "pdf-d");  // a folder without marker

  const std::string docs = Path("docs");
  std::vector<DirList> all = client_->ListDir(job_, docs, remote::kListAll);
  // Files and folders come mixed in key order, and each name is the full path rather than the last
  // component.
  EXPECT_EQ(Names(all), (std::vector<std::string>{docs + "/a.pdf", docs + "/b.txt", docs + "/implicit*",
                                                  docs + "/sub*"}));
  EXPECT_EQ(all[0].Size, 5);
  // No object stands behind an implicit folder, so there is no time to report and a fixed one is
  // used.
  EXPECT_EQ(all[2].TimeStamp, remote::objstore::kPrefixFolderTime);
  OrderedJson record = job_.Records("LISTDIR").back();
  // Each entry counts its full key plus 8 bytes, and a folder's key includes the trailing slash.
  // The relative keys are 10, 10, 14 and 9 characters long, so the sum is 43 + 4 * 8 = 75, plus
  // four times the length of the test's prefix and its slash.
  std::int64_t keys = 0;
  for (const char* key : {"docs/a.pdf", "docs/b.txt", "docs/implicit/", "docs/sub/"})
    keys += static_cast<std::int64_t>(Key(key).size()) + 8;
  EXPECT_EQ(record["bytes_down"], keys);
  EXPECT_EQ(record["message"], "Received directory list [4 items]");
  EXPECT_TRUE(client_->ListDir(job_, docs, 3).empty());
  EXPECT_EQ(Names(client_->ListDir(job_, docs, remote::kListDirsOnly)),
            (std::vector<std::string>{docs + "/implicit*", docs + "/sub*"}));

  // The implicit folder shows in its parent's listing but cannot be listed itself.
  EXPECT_TRUE(client_->ListDir(job_, docs + "/implicit", remote::kListAll).empty());
  EXPECT_EQ(job_.last_error, "Directory [" + docs + "/implicit] not found in bucket [" + peer_.bucket + "]");
  EXPECT_EQ(job_.Tail().back(), "ERROR: Could not acquire list of [" + docs + "/implicit]");

  // docs/sub/c.pdf matches the pattern too but is left out, because ListFiles does not descend.
  EXPECT_EQ(Names(client_->ListFiles(job_, docs, "*.pdf")), std::vector<std::string>{docs + "/a.pdf"});
  EXPECT_EQ(job_.Tail().back(), "Received file list: 1 items");
  // The recursive file listing descends into every prefix; the implicit one fails alone.
  EXPECT_EQ(Names(client_->ListFilesR(job_, docs, "*")),
            (std::vector<std::string>{docs + "/a.pdf", docs + "/b.txt", docs + "/sub/c.pdf"}));
  // The implicit folder still appears as an entry of docs although its own listing fails, so only
  // d.pdf below it is missing.
  EXPECT_EQ(Names(client_->ListDirR(job_, docs, remote::kListAll)),
            (std::vector<std::string>{docs + "/a.pdf", docs + "/b.txt", docs + "/implicit*", docs + "/sub*",
                                      docs + "/sub/c.pdf"}));
  EXPECT_EQ(job_.Records("LISTDIRR").size(), 3u);  // docs, implicit (failed), sub
}

TEST_F(S3ClientTest, FoldersRenamesAndDeletionsWorkOnMarkersAndKeys) {
  ASSERT_TRUE(client_->MakeDir(job_, Path("a/b/c")));
  for (const char* marker : {"a/", "a/b/", "a/b/c/"}) {
    EXPECT_TRUE(client_->Stat(job_, Path(marker)).Exists) << marker;
  }
  PutObject(Key("a/f1.txt"), "1");
  PutObject(Key("a/f2.txt"), "22");

  // Rename onto an existing object fails without copying.
  EXPECT_FALSE(client_->Rename(job_, Path("a/f1.txt"), Path("a/f2.txt")));
  EXPECT_EQ(job_.last_error,
            "Destination object [" + Path("a/f2.txt") + "] exists, cannot rename to existing name");
  // The last STAT record names the source, although last_error is about the destination.
  EXPECT_EQ(job_.Records("STAT").back()["params"], "[" + Path("a/f1.txt") + "]");
  EXPECT_TRUE(client_->Rename(job_, Path("a/f1.txt"), Path("a/g1.txt")));
  EXPECT_EQ(job_.Tail().back(), "Renamed [" + Path("a/f1.txt") + "] to [" + Path("a/g1.txt") + "]");
  EXPECT_FALSE(client_->Rename(job_, Path("a/none.txt"), Path("a/other.txt")));
  EXPECT_EQ(job_.Tail().back(), "ERROR: Object [" + Path("a/none.txt") + "] not found");

  // Stat: a zero-length object is a folder; the name is the argument unchanged.
  remote::StatObj marker = client_->Stat(job_, Path("a/b"));
  EXPECT_TRUE(marker.Exists);
  EXPECT_EQ(marker.Stat.Type, "DIR");
  EXPECT_EQ(marker.Stat.Name, Path("a/b"));
  // Valid with Exists false means the question was answered and the object is not there; check
  // both fields before using Stat.
  remote::StatObj missing = client_->Stat(job_, Path("a/zz"));
  EXPECT_TRUE(missing.Valid);
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(job_.Records("STAT").back()["message"], "ERROR: Object [" + Path("a/zz") + "] not found");

  // RenDir moves only the marker: the objects stay under the old prefix.
  PutObject(Key("r/x.txt"), "x");
  ASSERT_TRUE(client_->MakeDir(job_, Path("r")));
  EXPECT_TRUE(client_->RenDir(job_, Path("r"), Path("s")));
  EXPECT_TRUE(client_->ListDir(job_, Path("s"), remote::kListAll).empty());
  // Both listings are empty for different reasons: s has a marker but no content, r has content
  // but no marker. Listing r last lets last_error tell them apart.
  EXPECT_TRUE(client_->ListDir(job_, Path("r"), remote::kListAll).empty());
  EXPECT_EQ(job_.last_error, "Directory [" + Path("r") + "] not found in bucket [" + peer_.bucket + "]");
  EXPECT_TRUE(client_->Stat(job_, Path("r/x.txt")).Exists);

  // DelDir refuses a folder with content; Delete of a missing object reports a STAT record.
  EXPECT_FALSE(client_->DelDir(job_, Path("a/b")));
  EXPECT_EQ(job_.last_error, "cannot delete non-empty directory with DelDir");
  EXPECT_TRUE(client_->DelDir(job_, Path("a/b/c")));
  EXPECT_FALSE(client_->DelDir(job_, Path("a/b/c")));
  EXPECT_EQ(job_.Tail().back(), "ERROR: directory [" + Path("a/b/c") + "] not found");
  EXPECT_FALSE(client_->Delete(job_, Path("a/none.txt")));
  EXPECT_EQ(job_.Records("STAT").back()["message"], "ERROR: Object [" + Path("a/none.txt") + "] not found");
  // Removing g1.txt here is part of the arithmetic for DelTree below, which must find exactly four
  // objects.
  EXPECT_TRUE(client_->Delete(job_, Path("a/g1.txt")));
  EXPECT_EQ(job_.Tail().back(), "Object deleted [" + Path("a/g1.txt") + "]");

  // DelTree deletes everything below, the folder's marker last, and counts it.
  ASSERT_TRUE(client_->MakeDir(job_, Path("a/b/c")));
  EXPECT_TRUE(client_->DelTree(job_, Path("a")));
  // a/f2.txt, a/b/, a/b/c/ and a/
  EXPECT_EQ(job_.Tail().back(), "Directory tree [" + Path("a") + "] removed, [4] objects deleted");
  EXPECT_FALSE(client_->Stat(job_, Path("a")).Exists);
  // Without the marker of a sub-folder, the deeper objects go first, then it aborts.
  PutObject(Key("t/u/deep.txt"), "d");
  // MakeDir on t creates no marker for t/u, which exists only through deep.txt.
  ASSERT_TRUE(client_->MakeDir(job_, Path("t")));
  EXPECT_FALSE(client_->DelTree(job_, Path("t")));
  EXPECT_EQ(job_.Tail().back(), "ERROR: object [" + Key("t/u/") + "] could not be deleted, aborting DelTree");
  // The abort undoes nothing: objects deleted before the failing marker stay deleted.
  EXPECT_FALSE(client_->Stat(job_, Path("t/u/deep.txt")).Exists);
}

TEST_F(S3ClientTest, TimesTravelAsMetadataAndAwsSeesThem) {
  TempDir up;
  std::filesystem::path file = up.path() / "stamped.txt";
  std::ofstream(file) << "stamped";
  const std::int64_t stamp = 1'600'000'000'123;
  // Splits milliseconds into seconds and nanoseconds: 1,600,000,000,123 gives 1,600,000,000 s and
  // 123 * 1,000,000 = 123,000,000 ns.
  timespec at{static_cast<time_t>(stamp / 1000), static_cast<long>(stamp % 1000) * 1000000};
  timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(client_->Upload(job_, file.string(), Path("in"))) << job_.last_error;

  std::vector<DirList> upload_time = client_->ListDir(job_, Path("in"), remote::kListAll);
  ASSERT_EQ(upload_time.size(), 1u);
  // By default a listing shows when the object was stored, which is far later than the file's 2020
  // time.
  EXPECT_GT(upload_time[0].TimeStamp, stamp + 1000);
  client_->UseMetadataWhenListing = true;
  std::vector<DirList> file_time = client_->ListDir(job_, Path("in"), remote::kListAll);
  ASSERT_EQ(file_time.size(), 1u);
  EXPECT_EQ(file_time[0].TimeStamp, stamp);
  EXPECT_EQ(client_->Stat(job_, Path("in/stamped.txt")).Stat.TimeStamp, stamp);

  // Skipping only here lets the checks of S3Client itself run on machines without the aws client.
  if (!HaveAws()) GTEST_SKIP() << "the aws command-line client is not installed";
  ASSERT_TRUE(Aws({"s3api", "head-object", "--bucket", peer_.bucket, "--key", Key("in/stamped.txt")}))
      << last_aws_;
  OrderedJson head = OrderedJson::parse(last_aws_);
  EXPECT_EQ(head["Metadata"]["ombrixts"], std::to_string(stamp));
}

TEST_F(S3ClientTest, ObjectsWrittenByTheAwsClientListAndDownloadIntact) {
  if (!HaveAws()) GTEST_SKIP() << "the aws command-line client is not installed";
  std::string big(5 * 1024 * 1024 + 3, '\0');
  // Byte i is 7i + i/1000 cut to eight bits, so byte 1000 is 7001 mod 256 = 89. Without the second
  // term the content would repeat every 256 bytes, and a misplaced block could go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  std::filesystem::path source = local_.Write("aws/big.bin", big);
  local_.Write("aws/tree/x.txt", "x");
  local_.Write("aws/tree/deeper/y.txt", "y");
  ASSERT_TRUE(Aws({"s3", "cp", source.string(), "s3://" + peer_.bucket + "/" + Key("from-aws/big.bin")}))
      << last_aws_;
  ASSERT_TRUE(Aws({"s3", "cp", "--recursive", (local_.path() / "aws/tree").string(),
                   "s3://" + peer_.bucket + "/" + Key("from-aws/tree")}))
      << last_aws_;

  // The aws client writes no folder markers: its folders are implicit.
  const std::string from = Path("from-aws");
  EXPECT_TRUE(client_->ListDir(job_, from, remote::kListAll).empty());
  // The marker makes the same objects listable; nothing else changes between the two listings.
  ASSERT_TRUE(client_->MakeDir(job_, from));
  EXPECT_EQ(Names(client_->ListDir(job_, from, remote::kListAll)),
            (std::vector<std::string>{from + "/big.bin", from + "/tree*"}));
  EXPECT_TRUE(client_->Download(job_, from + "/big.bin", (local_.path() / "down").string()))
      << job_.last_error;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of over five
  // megabytes.
  EXPECT_TRUE(ReadFile(local_.path() / "down/big.bin") == big);
  // The files of the whole tree land side by side.
  EXPECT_TRUE(client_->DownloadR(job_, from + "/tree/*.txt", (local_.path() / "tree-down").string()));
  // Neither tree nor tree/deeper has a marker, yet DownloadR reaches the files in both, unlike
  // ListFilesR with an implicit folder.
  EXPECT_EQ(ReadFile(local_.path() / "tree-down/x.txt"), "x");
  EXPECT_EQ(ReadFile(local_.path() / "tree-down/y.txt"), "y");

  // And what S3Client uploads, the aws client reads back intact.
  ASSERT_TRUE(client_->Upload(job_, source.string(), Path("to-aws")));
  ASSERT_TRUE(Aws({"s3", "cp", "s3://" + peer_.bucket + "/" + Key("to-aws/big.bin"),
                   (local_.path() / "back.bin").string()}))
      << last_aws_;
  EXPECT_TRUE(ReadFile(local_.path() / "back.bin") == big);
}

}  // namespace
}  // namespace ombrix::testing

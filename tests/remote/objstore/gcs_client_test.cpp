// GCSClient against the local GCS stand-in: Connect and Close with their records and lines,
// the credential paths (key file, user credentials with a refresh token, a missing file
// with and without default credentials, a file that is no credentials), the endpoint from
// STORAGE_EMULATOR_HOST, and the departures from S3Client: a listing of a folder without
// marker, a RenDir of a missing marker, an upload pass from a missing local folder.
#include "remote/objstore/gcs_client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gcs_test_support.h"
#include "remote/client_options.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using remote::objstore::GCSClient;

class GcsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindGcsPeer();
    OMBRIX_REQUIRE_GCS(peer_);
    static int counter = 0;
    root_ = "/client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    scratch_ = fs::temp_directory_path() /
               ("gcs-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter));
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  std::unique_ptr<GCSClient> NewClient(const std::string& credentials_file) {
    auto client = std::make_unique<GCSClient>(job_);
    client->Bucket = peer_.bucket;
    client->CredentialsFile = credentials_file;
    client->Endpoint = peer_.endpoint;
    return client;
  }

  // Runs `body` with the environment holding no default credentials (nor a metadata server).
  template <class F>
  void WithoutDefaultCredentials(F body) {
    const char* names[] = {"HOME", "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "GCE_METADATA_HOST"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", scratch_.c_str(), 1);
    body();
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (saved[i]) {
        ::setenv(names[i], saved[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  GcsPeer peer_;
  std::string root_;
  fs::path scratch_;
  TestJob job_;
};

TEST_F(GcsClientTest, ConnectAndCloseReportTheirRecords) {
  for (const std::string& file : {peer_.KeyFile(), peer_.UserCredentialsFile()}) {
    SCOPED_TRACE(file);
    auto client = NewClient(file);
    ASSERT_TRUE(client->Connect(job_)) << job_.last_error;
    OrderedJson connected = job_.Records("GCS-CONNECT").back();
    EXPECT_EQ(connected["status"], 200);
    EXPECT_EQ(connected["bucket"], peer_.bucket);
    EXPECT_EQ(connected["message"], "connected to GCS storage");
    EXPECT_EQ(job_.Tail().back(), "Connected to GCS:" + peer_.bucket);
    // The store answers with the token of these credentials.
    ASSERT_TRUE(client->MakeDir(job_, root_)) << job_.last_error;
    EXPECT_TRUE(client->ListDir(job_, root_, remote::kListAll).empty());
    EXPECT_EQ(job_.Records("LISTDIR").back()["status"], 200);

    EXPECT_TRUE(client->Close(job_));
    EXPECT_EQ(job_.Records("GCS-CLOSE").back()["message"], "GCS connection closed");
    EXPECT_EQ(job_.Tail().back(), "GCS connection closed");
    EXPECT_FALSE(client->Close(job_));
    EXPECT_EQ(job_.Tail().back(), "ERROR: Clould not close GCS connection");
  }
  // Neither the file's path nor its secrets reach records or lines.
  for (const OrderedJson& record : job_.log.records()) {
    EXPECT_EQ(record.dump().find(peer_.dir), std::string::npos) << record.dump();
  }
  for (const std::string& line : job_.Tail()) EXPECT_EQ(line.find(peer_.dir), std::string::npos) << line;
}

TEST_F(GcsClientTest, CredentialFailuresHaveTheirLines) {
  const std::string not_credentials = (scratch_ / "not-credentials.json").string();
  std::ofstream(not_credentials) << "{\"type\": \"nonsense\"}";
  struct Case {
    std::string file, line, last_error;
  } cases[] = {
      // No file there, and no default credentials in the environment.
      {(scratch_ / "missing.json").string(),
       "ERROR: Could acquire credentials for GCS:" + peer_.bucket + " (could not find default credentials: ",
       "could not find default credentials: "},
      {"",
       "ERROR: Could acquire credentials for GCS:" + peer_.bucket + " (could not find default credentials: ",
       "could not find default credentials: "},
      // A file that holds no usable credentials.
      {not_credentials,
       "ERROR: Could acquire credentials for GCS:" + peer_.bucket +
           " (the credentials file: unsupported credentials type [nonsense])",
       "the credentials file: unsupported credentials type [nonsense]"},
  };
  WithoutDefaultCredentials([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      auto client = NewClient(c.file);
      EXPECT_FALSE(client->Connect(job_));
      EXPECT_EQ(job_.Records("GCS-CONNECT").back()["status"], 412);
      EXPECT_EQ(job_.Tail().back().rfind(c.line, 0), 0u) << job_.Tail().back();
      EXPECT_EQ(job_.last_error.rfind(c.last_error, 0), 0u) << job_.last_error;
    }
    // A missing file falls back to the default credentials: here the key file named by
    // GOOGLE_APPLICATION_CREDENTIALS.
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", peer_.KeyFile().c_str(), 1);
    auto client = NewClient((scratch_ / "missing.json").string());
    EXPECT_TRUE(client->Connect(job_)) << job_.last_error;
    EXPECT_TRUE(client->Stat(job_, "/").Valid);
  });

  // A file that cannot be read (here: larger than a credentials file can be) leaves the
  // client without credentials, which fails opening the bucket.
  const std::string huge = (scratch_ / "huge.json").string();
  std::ofstream(huge) << std::string(google::kMaxCredentialsFile + 1, ' ');
  auto unreadable = NewClient(huge);
  EXPECT_FALSE(unreadable->Connect(job_));
  EXPECT_EQ(job_.last_error, "gcp: no credentials available");
  EXPECT_EQ(job_.Tail().back(),
            "ERROR: Could not connect to GCS:" + peer_.bucket + " (gcp: no credentials available)");

  // A bucket name the store cannot have fails opening the bucket.
  auto client = NewClient(peer_.KeyFile());
  client->Bucket = "a/b";
  EXPECT_FALSE(client->Connect(job_));
  EXPECT_EQ(job_.Tail().back(),
            "ERROR: Could not connect to GCS:a/b (bucket name [a/b] is not a valid bucket name)");
}

TEST_F(GcsClientTest, EndpointFromTheEmulatorVariable) {
  const char* old = std::getenv("STORAGE_EMULATOR_HOST");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const std::string& value : {peer_.MetadataHost(), peer_.endpoint}) {
    ::setenv("STORAGE_EMULATOR_HOST", value.c_str(), 1);
    auto client = NewClient(peer_.KeyFile());
    client->Endpoint.clear();
    ASSERT_TRUE(client->Connect(job_)) << job_.last_error;
    EXPECT_TRUE(client->MakeDir(job_, root_)) << value << ": " << job_.last_error;
  }
  if (saved) {
    ::setenv("STORAGE_EMULATOR_HOST", saved->c_str(), 1);
  } else {
    ::unsetenv("STORAGE_EMULATOR_HOST");
  }
}

TEST_F(GcsClientTest, DeparturesFromS3Client) {
  auto client = NewClient(peer_.KeyFile());
  ASSERT_TRUE(client->Connect(job_)) << job_.last_error;

  // A folder without marker is not listed.
  EXPECT_TRUE(client->ListDir(job_, Path("nothing"), remote::kListAll).empty());
  EXPECT_EQ(job_.last_error,
            "Directory [" + Path("nothing") + "] not found in bucket [" + peer_.bucket + "]");
  EXPECT_EQ(job_.Tail().back(), "ERROR: Could not acquire list of [" + Path("nothing") + "]");

  // RenDir of a missing marker: the store's error in LastError, the message in the record.
  EXPECT_FALSE(client->RenDir(job_, Path("nothing"), Path("other")));
  EXPECT_EQ(job_.Records("STAT").back()["message"], "Directory [" + Path("nothing") + "] not found");
  EXPECT_EQ(job_.last_error.rfind("notFound: No such object: ", 0), 0u) << job_.last_error;

  // An upload pass from a local folder that is not there tells why.
  const std::string missing = (scratch_ / "no-such-folder").string();
  EXPECT_FALSE(client->Upload(job_, missing + "/*", Path("up")));
  EXPECT_EQ(job_.last_error, "stat " + missing + ": No such file or directory");

  // RenDir of a marker that exists moves it.
  ASSERT_TRUE(client->MakeDir(job_, Path("made")));
  EXPECT_TRUE(client->RenDir(job_, Path("made"), Path("moved"))) << job_.last_error;
  EXPECT_TRUE(client->Stat(job_, Path("moved")).Exists);
}

}  // namespace
}  // namespace ombrix::testing

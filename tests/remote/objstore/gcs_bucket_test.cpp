// The Google Cloud Storage bucket against the local GCS stand-in: objects with metadata,
// listings with delimiter and pages, copies by rewrite in several calls, deletions,
// resumable uploads around the chunk boundaries (and with the stand-in keeping less than
// sent, or failing a chunk it kept), a token that expires during a long upload, and the
// error texts of the JSON API.
#include "remote/objstore/gcs_bucket.h"

#include <unistd.h>

#include <thread>

#include "bucket_test_support.h"
#include "gcs_test_support.h"

namespace ombrix::testing {
namespace {

using remote::objstore::GcsErrorText;
using remote::objstore::kGcsChunkAlignment;
using remote::objstore::OpenGcsBucket;

std::string UniquePrefix() {
  static int counter = 0;
  return "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) + "/";
}

class GcsBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindGcsPeer();
    OMBRIX_REQUIRE_GCS(peer_);
    prefix_ = UniquePrefix();
  }

  // Takes the config by value, so the caller's copy stays usable after the move. The sleep hook
  // returns at once, so pauses taken through it cost no test time. A failed open is recorded and
  // gives null, so callers must assert the pointer before using it.
  std::unique_ptr<remote::Bucket> Open(remote::objstore::GcsConfig config) {
    config.sleep = [](std::chrono::milliseconds) {};
    auto bucket = OpenGcsBucket(std::move(config));
    EXPECT_TRUE(bucket.ok()) << bucket.error();
    return bucket.ok() ? std::move(bucket.value()) : nullptr;
  }

  GcsPeer peer_;
  std::string prefix_;
};

TEST_F(GcsBucketTest, ObjectsListCopyAndDelete) {
  auto config = PeerConfig(peer_);
  config.list_page_size = 2;  // listings take several pages
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  // 2,109,497 bytes at 1 MiB per call need three rewrite calls: two full ones and a rest of 12,345
  // bytes.
  const std::string big = Pattern(2 * 1024 * 1024 + 12345);  // the stand-in rewrites 1 MiB per call
  ASSERT_TRUE(Put(*bucket, prefix_ + "a.txt", "alpha", {{"ombrixts", "1700000000123"}}).ok());
  ASSERT_TRUE(Put(*bucket, prefix_ + "big.bin", big).ok());
  // The object d2/ has the same name as the prefix that d2/z folds into, so the listing must merge
  // a marker and a folder.
  for (const char* name : {"d1/x", "d1/y", "d2/z", "d2/", "e.txt"})
    ASSERT_TRUE(Put(*bucket, prefix_ + name, "").ok());

  auto listed = bucket->List(prefix_, "/");
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> keys;
  // A star marks a folded prefix. Seven objects become five entries: d1/x and d1/y give one, d2/z
  // and the marker d2/ give another, and neither prefix may come twice when pages split it.
  for (const auto& entry : listed.value())
    keys.push_back(entry.key.substr(prefix_.size()) + (entry.prefix ? "*" : ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "big.bin", "d1/*", "d2/*", "e.txt"}));
  EXPECT_EQ(listed->at(1).size, static_cast<std::int64_t>(big.size()));
  // The bound lies in 2020 when counted in milliseconds; a time wrongly given in seconds, about
  // 1.7 billion, would fall far below it.
  EXPECT_GT(listed->at(0).mtime_ms, 1'600'000'000'000);
  auto deep = bucket->List(prefix_ + "d2/", "/");
  ASSERT_TRUE(deep.ok());
  ASSERT_EQ(deep->size(), 2u);  // the marker and the object
  EXPECT_EQ(deep->at(0).key, prefix_ + "d2/");

  auto attributes = bucket->Attributes(prefix_ + "a.txt");
  ASSERT_TRUE(attributes.ok()) << attributes.error();
  EXPECT_EQ(attributes->size, 5);
  EXPECT_EQ(attributes->metadata, (std::map<std::string, std::string>{{"ombrixts", "1700000000123"}}));
  EXPECT_EQ(Get(*bucket, prefix_ + "a.txt"), "alpha");
  EXPECT_TRUE(bucket->Exists(prefix_ + "a.txt").value());
  // A missing object is a successful answer of false here, while Attributes and NewReader report
  // it as a not-found error.
  EXPECT_FALSE(bucket->Exists(prefix_ + "nothing").value());
  EXPECT_TRUE(bucket->Attributes(prefix_ + "nothing").not_found());
  EXPECT_TRUE(bucket->NewReader(prefix_ + "nothing").not_found());

  // Copies keep content and metadata; a large one takes several rewrite calls.
  ASSERT_TRUE(bucket->Copy(prefix_ + "copy/big.bin", prefix_ + "big.bin").ok());
  EXPECT_EQ(Get(*bucket, prefix_ + "copy/big.bin"), big);
  ASSERT_TRUE(bucket->Copy(prefix_ + "copy/a.txt", prefix_ + "a.txt").ok());
  EXPECT_EQ(bucket->Attributes(prefix_ + "copy/a.txt")->metadata.at("ombrixts"), "1700000000123");
  remote::RemoteStatus missing = bucket->Copy(prefix_ + "copy/none", prefix_ + "none");
  EXPECT_TRUE(missing.not_found());
  EXPECT_NE(missing.error().find("notFound: No such object"), std::string::npos) << missing.error();

  EXPECT_TRUE(bucket->Delete(prefix_ + "a.txt").ok());
  // Deleting twice is not silently accepted: the second call must say that the object was already
  // gone.
  EXPECT_TRUE(bucket->Delete(prefix_ + "a.txt").not_found());
  EXPECT_FALSE(bucket->Exists(prefix_ + "a.txt").value());
}

TEST_F(GcsBucketTest, ResumableUploadsAroundChunkBoundaries) {
  const std::size_t chunk = kGcsChunkAlignment;
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {
      {"empty", 0},
      {"one", 1},
      {"under-a-chunk", chunk - 1},
      {"one-chunk", chunk},
      {"over-a-chunk", chunk + 1},
      {"several-chunks", 3 * chunk + 17},
      // The stand-in keeps 256 KiB less of each chunk than was sent: the rest goes again.
      {"partial-persist", 2 * chunk + 5},
      // The stand-in keeps the second chunk but answers 503: the session is asked how far it got.
      {"flaky-chunk", 3 * chunk + 9},
  };
  auto config = PeerConfig(peer_);
  // Two alignment units, 512 KiB, let the partial-persist case lose 256 KiB of a full chunk and
  // still make progress. With pieces of 100,003 bytes, five writes give 500,015, so the sixth is
  // cut after 24,273 bytes to fill the first chunk.
  config.chunk_size = static_cast<std::int64_t>(2 * chunk);
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(c.size);
    // Written in odd pieces, so that chunks are cut from several writes.
    ASSERT_TRUE(Put(*bucket, prefix_ + c.name, content, {}, 100'003).ok());
    auto read = Get(*bucket, prefix_ + c.name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), content.size());
    // Compared as a boolean so that a mismatch does not print hundreds of kilobytes; the size
    // check above gives the readable hint.
    EXPECT_TRUE(*read == content);
  }
}

TEST_F(GcsBucketTest, AWriterDroppedWithoutCloseCancelsItsSession) {
  auto config = PeerConfig(peer_);
  config.chunk_size = kGcsChunkAlignment;
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  const int before = StandinStats(peer_)["cancelled"].get<int>();
  {
    // The inner block ends the writer's life without Close, which is the event under test.
    auto writer = bucket->NewWriter(prefix_ + "dropped.bin", {});
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.value()->Write(Pattern(kGcsChunkAlignment + 1)).ok());  // one chunk sent
  }
  EXPECT_EQ(StandinStats(peer_)["cancelled"].get<int>() - before, 1);
  EXPECT_FALSE(bucket->Exists(prefix_ + "dropped.bin").value());
}

TEST_F(GcsBucketTest, TokenExpiringDuringALongUploadIsRefreshed) {
  // Tokens of this account live a few seconds; the upload takes longer than two of them.
  const std::string account = "short-lived@ombrix-test.iam.gserviceaccount.com";
  const int before = TokensIssued(peer_, account);
  auto config = PeerConfig(peer_, peer_.ShortLivedKeyFile());
  config.chunk_size = kGcsChunkAlignment;
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  const std::string content = Pattern(8 * kGcsChunkAlignment + 3);
  auto writer = bucket->NewWriter(prefix_ + "slow.bin", {{"ombrixts", "42"}});
  ASSERT_TRUE(writer.ok());
  const auto started = std::chrono::steady_clock::now();
  // Nine writes, eight full chunks and one of 3 bytes, each followed by 900 ms, make about 8.1
  // seconds. Shortening the content or the pause can break the lower bound of six seconds and the
  // token count below.
  for (std::size_t at = 0; at < content.size(); at += kGcsChunkAlignment) {
    ASSERT_TRUE(writer.value()->Write(std::string_view(content).substr(at, kGcsChunkAlignment)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  remote::IoStatus closed = writer.value()->Close();
  ASSERT_TRUE(closed.ok()) << closed.error;
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  // Counted for this account alone: the first token and at least two renewals.
  EXPECT_GE(TokensIssued(peer_, account) - before, 3);
  EXPECT_EQ(Get(*bucket, prefix_ + "slow.bin"), content);
  EXPECT_EQ(bucket->Attributes(prefix_ + "slow.bin")->metadata.at("ombrixts"), "42");
}

// Hands out the tokens of `inner` as if they lived an hour: the stand-in refuses them once
// they expire (as the service refuses a revoked token, or one a skewed clock kept too long).
class OverstatedLifetime final : public google::TokenFetcher {
 public:
  explicit OverstatedLifetime(std::shared_ptr<google::Credentials> inner) : inner_(std::move(inner)) {}
  Fetched Fetch() override {
    google::TokenResult token = inner_->Token();
    return {token.token, std::chrono::hours(1), token.error};
  }

 private:
  std::shared_ptr<google::Credentials> inner_;
};

TEST_F(GcsBucketTest, TokenRefusedOnTheWayIsReplacedAndTheRequestSentAgain) {
  auto config = PeerConfig(peer_);
  config.credentials = std::make_shared<google::Credentials>(
      "test", std::make_unique<OverstatedLifetime>(PeerCredentials(peer_.ShortLivedKeyFile())));
  config.chunk_size = kGcsChunkAlignment;
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  const int refused_before = StandinStats(peer_)["expired"].get<int>();
  const std::string content = Pattern(2 * kGcsChunkAlignment + 1);
  auto writer = bucket->NewWriter(prefix_ + "refused.bin", {});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value()->Write(std::string_view(content).substr(0, kGcsChunkAlignment)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the token's end
  // Sends the remaining chunk and one byte with a token that has already run out, so the refusal
  // comes in the middle of an open session.
  ASSERT_TRUE(writer.value()->Write(std::string_view(content).substr(kGcsChunkAlignment)).ok());
  remote::IoStatus closed = writer.value()->Close();
  ASSERT_TRUE(closed.ok()) << closed.error;
  // Lets the replacement token run out too, so that the read below meets a refusal of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(Get(*bucket, prefix_ + "refused.bin"), content);
  EXPECT_GE(StandinStats(peer_)["expired"].get<int>() - refused_before, 2);
  // The first fetch plus one for each of the two refusals. The count is visible here because the
  // bucket's config shares this credentials object.
  EXPECT_GE(config.credentials->fetches(), 3);
}

TEST_F(GcsBucketTest, RefusalsAreClearTexts) {
  // A bucket that does not exist.
  auto config = PeerConfig(peer_);
  config.bucket = "no-such-bucket";
  auto bucket = Open(config);
  ASSERT_TRUE(bucket);
  auto listed = bucket->List("", "/");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "notFound: The specified bucket does not exist. (HTTP 404, GET list of [])");

  // A session that keeps nothing of its chunks.
  bucket = Open(PeerConfig(peer_));
  ASSERT_TRUE(bucket);
  remote::RemoteStatus dropped = Put(*bucket, prefix_ + "keeps-nothing", "abc");
  EXPECT_EQ(dropped.error(),
            "upload of [" + prefix_ + "keeps-nothing] failed: the service kept nothing of 3 tries");

  // User credentials whose refresh token the token endpoint refuses.
  Json user = Json::parse(R"({"type": "authorized_user", "client_id": "x", "client_secret": "y",
                              "refresh_token": "z"})");
  user["token_uri"] = peer_.endpoint + "/token";
  google::CredentialsResult made = google::CredentialsFromJson(user.dump(), {google::kStorageReadWriteScope});
  // Building the credentials succeeds, because the refresh token is first tried when a request
  // needs an access token.
  ASSERT_TRUE(made.ok()) << made.error;
  config = PeerConfig(peer_);
  config.credentials = made.credentials;
  bucket = Open(config);
  ASSERT_TRUE(bucket);
  auto refused = bucket->Exists("a");
  // A token failure must surface as an error; answering false would claim that the object is
  // absent.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "no access token: token request to " + peer_.endpoint +
                "/token refused (HTTP 401): invalid_client: The OAuth client was not found.");
}

TEST(GcsBucketOffline, ConfigurationErrorsAndErrorDocuments) {
  // A null fetcher is enough, since opening a bucket asks for no token and this test sends no
  // request.
  auto credentials = std::make_shared<google::Credentials>("test", nullptr);
  struct Case {
    std::string bucket, endpoint;
    std::int64_t chunk;
    bool with_credentials;
    std::string error;
  } cases[] = {
      {"", "", kGcsChunkAlignment, true, "bucket name is empty"},
      {"a/b", "", kGcsChunkAlignment, true, "bucket name [a/b] is not a valid bucket name"},
      {"b", "", kGcsChunkAlignment, false, "gcp: no credentials available"},
      {"b", "", kGcsChunkAlignment + 1, true, "upload chunk size must be a positive multiple of 256 KiB"},
      {"b", "ftp://x", kGcsChunkAlignment, true, "endpoint [ftp://x] must start with http:// or https://"},
      {"b", "http://storage.example.com/storage/v1/", kGcsChunkAlignment, true,
       "endpoint [http://storage.example.com/storage/v1/] is plain http to a host that is not loopback: use "
       "https, or allow plain http explicitly"},
      {"b", "https://storage.example.com/storage/v1", kGcsChunkAlignment, true, ""},
      {"b", "", kGcsChunkAlignment, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket + " " + c.endpoint);
    remote::objstore::GcsConfig config;
    config.bucket = c.bucket;
    config.endpoint = c.endpoint;
    config.chunk_size = c.chunk;
    if (c.with_credentials) config.credentials = credentials;
    auto opened = OpenGcsBucket(config);
    // An empty expected error stands for a successful open, as in the last two rows, where an
    // https endpoint and an empty one are accepted.
    EXPECT_EQ(opened.error(), c.error);
  }

  struct Doc {
    long status;
    std::string body, text;
  } docs[] = {
      {404,
       R"({"error":{"code":404,"message":"No such object: b/k","errors":[{"message":"No such object: b/k","domain":"global","reason":"notFound"}]}})",
       "notFound: No such object: b/k (HTTP 404, GET k)"},
      {403, R"({"error":{"code":403,"message":"denied\nmore lines","status":"PERMISSION_DENIED"}})",
       "PERMISSION_DENIED: denied (HTTP 403, GET k)"},
      {401, "", "unauthorized: the service refused the access token (HTTP 401, GET k)"},
      {503, "<html>busy</html>", "the service answered with an error (HTTP 503, GET k)"},
      {400, R"({"error":"not an object"})", "the service answered with an error (HTTP 400, GET k)"},
  };
  // The label comes from the first entry's reason, or else from the status field, and just the
  // first line of the message is kept. Bodies that are empty, not JSON, or whose error is not an
  // object fall back to a general text, with a special one for 401.
  for (const Doc& d : docs) EXPECT_EQ(GcsErrorText(d.status, d.body, "GET k"), d.text);
}

}  // namespace
}  // namespace ombrix::testing

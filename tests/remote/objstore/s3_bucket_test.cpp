// The S3 bucket against the s3rver peer (which checks every SigV4 signature): keys that
// test the signing's encoding, listings with delimiter and continuation, streamed reads,
// single and multipart writes, copies, deletes, metadata, the store's error documents,
// and answers that are refused, cut off or malformed (from a loopback socket that plays
// a broken server).
#include "remote/objstore/s3_bucket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "bucket_test_support.h"
#include "s3_test_support.h"
#include "support/background_process.h"

namespace ombrix::testing {
namespace {

using remote::Bucket;
using remote::BucketEntry;
using remote::objstore::OpenS3Bucket;
using remote::objstore::S3Config;

std::unique_ptr<Bucket> Open(const S3Config& config) {
  auto opened = OpenS3Bucket(config);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

class S3BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindS3Peer();
    OMBRIX_REQUIRE_S3(peer_);
    prefix_ = UniquePrefix("bucket") + "/";
    bucket_ = Open(PeerConfig(peer_));
    ASSERT_NE(bucket_, nullptr);
  }
  S3Peer peer_;
  std::string prefix_;
  std::unique_ptr<Bucket> bucket_;
};

TEST_F(S3BucketTest, KeysWithEveryEncodedCharacterRoundTrip) {
  // Each key is signed with the signing rules' encoding; the peer refuses a wrong one.
  const std::string keys[] = {"plain.txt",     "with space.txt",   "plus+sign.txt",
                              "tilde~.txt",    "percent%20.txt",   "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt",
                              "a=b&c;d,e.txt", "(paren)'q'!*.txt", "deep/er/key.txt"};
  for (const std::string& name : keys) {
    SCOPED_TRACE(name);
    const std::string key = prefix_ + name;
    ASSERT_TRUE(Put(*bucket_, key, "content of " + name, {{"ombrixts", "1234567"}}).ok());
    auto attributes = bucket_->Attributes(key);
    ASSERT_TRUE(attributes.ok()) << attributes.error();
    EXPECT_EQ(attributes->size, static_cast<std::int64_t>(("content of " + name).size()));
    EXPECT_EQ(attributes->metadata["ombrixts"], "1234567");
    EXPECT_GT(attributes->mtime_ms, 1'600'000'000'000);
    EXPECT_EQ(Get(*bucket_, key), "content of " + name);
  }
  auto listed = bucket_->List(prefix_, "");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), std::size(keys));
}

// s3rver neither pages a listing (its continuation tokens fail on current OpenSSL) nor
// shows a prefix whose objects are all deeper than one level: the continuation is tested
// against a scripted server below.
TEST_F(S3BucketTest, ListsOneLevelWithDelimiter) {
  for (const char* name : {"a.txt", "b.txt", "c/1.txt", "c/2.txt", "d.txt", "e/", "f/y.txt", "g.txt"}) {
    ASSERT_TRUE(Put(*bucket_, prefix_ + name, name).ok());
  }
  auto listed = bucket_->List(prefix_, "/");
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> keys;
  for (const BucketEntry& entry : listed.value()) {
    keys.push_back(entry.key.substr(prefix_.size()) + (entry.prefix ? "*" : ""));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "b.txt", "c/*", "d.txt", "e/*", "f/*", "g.txt"}));
  auto all = bucket_->List(prefix_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 8u);
  auto empty = bucket_->List(prefix_ + "nothing/", "/");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(S3BucketTest, LargeAndUnknownLengthWritesGoMultipart) {
  // 3.5 parts of 8 MiB, written in odd chunk sizes; then an empty object and one of
  // exactly one part.
  const std::string big = Pattern(28 * 1024 * 1024 + 12345);
  ASSERT_TRUE(Put(*bucket_, prefix_ + "big.bin", big, {{"ombrixts", "42"}}, 777777).ok());
  auto attributes = bucket_->Attributes(prefix_ + "big.bin");
  ASSERT_TRUE(attributes.ok());
  EXPECT_EQ(attributes->size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(attributes->metadata["ombrixts"], "42");
  EXPECT_TRUE(Get(*bucket_, prefix_ + "big.bin") == big);

  const std::string one_part = Pattern(8 * 1024 * 1024);
  ASSERT_TRUE(Put(*bucket_, prefix_ + "one.bin", one_part).ok());
  EXPECT_TRUE(Get(*bucket_, prefix_ + "one.bin") == one_part);
  ASSERT_TRUE(Put(*bucket_, prefix_ + "empty/", "").ok());
  EXPECT_EQ(bucket_->Attributes(prefix_ + "empty/")->size, 0);
}

TEST(S3PartSize, TenThousandPartsHoldFiveTebibytes) {
  using remote::objstore::PartSize;
  std::int64_t total = 0;
  for (int n = 1; n <= remote::objstore::kMaxParts; ++n) total += PartSize(n);
  EXPECT_GE(total, std::int64_t{5} << 40);
  EXPECT_EQ(PartSize(1), 8 << 20);
  EXPECT_EQ(PartSize(100), 8 << 20);
  EXPECT_GT(PartSize(101), PartSize(100));
  EXPECT_LE(PartSize(remote::objstore::kMaxParts), std::int64_t{5} << 30);  // S3's largest part
}

TEST_F(S3BucketTest, CopiesDeletesAndTellsMissingKeysApart) {
  ASSERT_TRUE(Put(*bucket_, prefix_ + "src.txt", "source", {{"ombrixts", "99"}}).ok());
  ASSERT_TRUE(bucket_->Copy(prefix_ + "dst.txt", prefix_ + "src.txt").ok());
  EXPECT_EQ(Get(*bucket_, prefix_ + "dst.txt"), "source");
  EXPECT_EQ(bucket_->Attributes(prefix_ + "dst.txt")->metadata["ombrixts"], "99");

  // A multipart copy (forced small here; above 5 GiB on a real store) keeps content and metadata.
  const std::string big = Pattern(3 * 1024 * 1024 + 7);
  ASSERT_TRUE(Put(*bucket_, prefix_ + "big-src.bin", big, {{"ombrixts", "7"}}).ok());
  S3Config config = PeerConfig(peer_);
  config.multipart_copy_above = 1024 * 1024;
  std::unique_ptr<Bucket> copier = Open(config);
  remote::RemoteStatus copied = copier->Copy(prefix_ + "big-dst.bin", prefix_ + "big-src.bin");
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_TRUE(Get(*bucket_, prefix_ + "big-dst.bin") == big);
  EXPECT_EQ(bucket_->Attributes(prefix_ + "big-dst.bin")->metadata["ombrixts"], "7");

  EXPECT_TRUE(bucket_->Copy(prefix_ + "x.txt", prefix_ + "missing.txt").not_found());
  EXPECT_TRUE(bucket_->Delete(prefix_ + "src.txt").ok());
  EXPECT_TRUE(bucket_->Delete(prefix_ + "src.txt").not_found());
  EXPECT_TRUE(bucket_->Attributes(prefix_ + "src.txt").not_found());
  EXPECT_FALSE(bucket_->Exists(prefix_ + "src.txt").value());
  std::string error;
  EXPECT_FALSE(Get(*bucket_, prefix_ + "src.txt", &error));
  EXPECT_NE(error.find("NoSuchKey"), std::string::npos) << error;
  EXPECT_TRUE(bucket_->NewReader(prefix_ + "src.txt").not_found());
}

TEST_F(S3BucketTest, StoreErrorsBecomeTextsWithTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(S3Config&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", [](S3Config& c) { c.credentials.secret_access_key = "not-the-secret"; },
       "SignatureDoesNotMatch"},
      {"unknown key id", [](S3Config& c) { c.credentials.access_key_id = "NOBODY"; }, "InvalidAccessKeyId"},
      {"missing bucket", [](S3Config& c) { c.bucket = "no-such-bucket-here"; }, "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3Config config = PeerConfig(peer_);
    c.change(config);
    std::unique_ptr<Bucket> bucket = Open(config);
    auto listed = bucket->List("", "/");
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().find(c.code), std::string::npos) << listed.error();
    EXPECT_EQ(listed.error().find("not-the-secret"), std::string::npos);
    remote::RemoteStatus written = Put(*bucket, prefix_ + "x.txt", "x");
    EXPECT_NE(written.error().find(c.code), std::string::npos) << written.error();
  }
}

TEST(S3Bucket, RefusesUnusableConfigurationsWithoutContactingTheStore) {
  struct Case {
    const char* what;
    std::string bucket, endpoint;
    bool allow_plain_http;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"empty bucket", "", "", false, "bucket name is empty"},
      {"no scheme", "b", "127.0.0.1:4569", false, "must start with http:// or https://"},
      {"a path", "b", "https://example.com/path", false, "without a path"},
      {"plain http elsewhere", "b", "http://example.com", false, "not loopback"},
      {"plain http allowed", "b", "http://example.com", true, ""},
      {"plain http on loopback", "b", "http://127.0.0.1:9", false, ""},
      {"https elsewhere", "b", "https://minio.example.com:9000/", false, ""},
      {"AWS", "b", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3Config config;
    config.bucket = c.bucket;
    config.endpoint = c.endpoint;
    config.allow_plain_http = c.allow_plain_http;
    auto opened = OpenS3Bucket(config);
    if (*c.error) {
      ASSERT_FALSE(opened.ok());
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    } else {
      EXPECT_TRUE(opened.ok()) << opened.error();
    }
  }
}

TEST(S3Bucket, AddressesAwsRegionsAndOtherEndpoints) {
  struct Case {
    std::string region, bucket, endpoint;
    std::string base_url;
    bool path_style;
  };
  const Case cases[] = {
      {"eu-west-1", "my-bucket", "", "https://my-bucket.s3.eu-west-1.amazonaws.com", false},
      {"", "my-bucket", "", "https://my-bucket.s3.us-east-1.amazonaws.com", false},
      {"eu-west-1", "my.dotted.bucket", "", "https://s3.eu-west-1.amazonaws.com", true},
      {"cn-north-1", "b-1", "", "https://b-1.s3.cn-north-1.amazonaws.com.cn", false},
      {"us-east-1", "my-bucket", "http://127.0.0.1:4569/", "http://127.0.0.1:4569", true},
      {"us-east-1", "my-bucket", "HTTPS://store.example:443", "https://store.example", true},
  };
  for (const Case& c : cases) {
    S3Config config;
    config.region = c.region;
    config.bucket = c.bucket;
    config.endpoint = c.endpoint;
    auto endpoint = remote::objstore::ResolveEndpoint(config);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error();
    EXPECT_EQ(endpoint->base_url, c.base_url);
    EXPECT_EQ(endpoint->path_style, c.path_style);
  }
}

// A loopback socket that plays a server: each connection gets the reply that `answer`
// gives for its request, and is closed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        char buffer[65536];
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        std::string reply = answer_(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

S3Config ScriptedConfig(const ScriptedServer& server) {
  S3Config config;
  config.bucket = "b";
  config.endpoint = server.endpoint();
  config.credentials = {"id", "secret", ""};
  config.sleep = [](std::chrono::milliseconds) {};
  return config;
}

TEST(S3Bucket, ListingFollowsContinuationTokensAndMergesPrefixes) {
  const std::string page1 =
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>1/next+token=</"
      "NextContinuationToken>"
      "<Contents><Key>p/a</Key><Size>1</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
      "<Contents><Key>p/c</Key><Size>2</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
      "<CommonPrefixes><Prefix>p/b/</Prefix></CommonPrefixes></ListBucketResult>";
  const std::string page2 =
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>p/e</Key><Size>3</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
      "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes></ListBucketResult>";
  std::vector<std::string> requests;
  std::mutex mutex;
  ScriptedServer server([&](const std::string& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request.substr(0, request.find("\r\n")));
    return request.find("continuation-token=1%2Fnext%2Btoken%3D") != std::string::npos ? Ok(page2)
                                                                                       : Ok(page1);
  });
  std::unique_ptr<Bucket> bucket = Open(ScriptedConfig(server));
  auto listed = bucket->List("p/", "/");
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> keys;
  for (const BucketEntry& entry : listed.value()) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/b/", "p/c", "p/d/", "p/e"}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /b?delimiter=%2F&list-type=2&prefix=p%2F HTTP/1.1");
}

TEST(S3Bucket, BrokenAnswersGiveErrorsNeverHangs) {
  auto ok = Ok;
  const std::string page = "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key>";
  struct Case {
    const char* what;
    std::string reply;
    const char* error;
    int attempts;  // requests the listing makes
  };
  const Case cases[] = {
      {"cut-off listing", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + page, "no answer from", 3},
      {"malformed listing", ok(page), "malformed XML answer", 1},
      {"HTML instead of XML", ok("<html></html>"), "unexpected answer", 1},
      {"garbage status line", "SSH-2.0-OpenSSH\r\n", "no answer from", 3},
      {"busy store", "HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n", "HTTP 503", 3},
      {"download cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nLast-Modified: Wed, 31 Jan 2024 23:59:59 GMT\r\n\r\n"
       "only these bytes",
       "no answer from", 3},
      {"endless pages",
       ok("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
          "</ListBucketResult>"),
       "do not advance", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([&](const std::string&) { return c.reply; });
    std::unique_ptr<Bucket> bucket = Open(ScriptedConfig(server));
    auto listed = bucket->List("", "/");
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().find(c.error), std::string::npos) << listed.error();
    EXPECT_EQ(server.accepted(), c.attempts);
    std::string error;
    EXPECT_FALSE(Get(*bucket, "k", &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(S3Bucket, UnreachableEndpointIsRetriedThenReported) {
  const int port = FreeLoopbackPort();
  S3Config config;
  config.bucket = "b";
  config.endpoint = "http://127.0.0.1:" + std::to_string(port);
  config.credentials = {"id", "secret", ""};
  std::vector<std::chrono::milliseconds> waits;
  config.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  std::unique_ptr<Bucket> bucket = Open(config);
  auto found = bucket->Attributes("k");
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.not_found());
  EXPECT_NE(found.error().find("no answer from http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << found.error();
  ASSERT_EQ(waits.size(), 2u);  // three attempts
  EXPECT_LE(waits[0], std::chrono::milliseconds(2000));
  EXPECT_LE(waits[1], std::chrono::milliseconds(4000));
  EXPECT_FALSE(Put(*bucket, "k", "x").ok());
}

}  // namespace
}  // namespace ombrix::testing

namespace ombrix::testing {
namespace {

// A loopback server that speaks just enough of a multipart upload to watch one: a
// thread per connection, keep-alive, bodies read to their Content-Length. Parts wait a
// little so that parallel ones overlap; part `fail_part` answers 500 InternalError.
class MultipartServer {
 public:
  explicit MultipartServer(int fail_part = 0) : fail_part_(fail_part) {
    fd_ = ListenOnLoopback(64, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        sessions_.emplace_back([this, client] { Serve(client); });
      }
    });
  }
  ~MultipartServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& session : sessions_) session.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int most_parts_at_once() const { return most_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve(int client) {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return (void)::close(client);
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      std::size_t length = 0;
      if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      while (pending.size() < length) {
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return (void)::close(client);
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      pending.erase(0, length);
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      std::string reply = Answer(line);
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::string Answer(const std::string& line) {
    auto body = [](int status, const std::string& text, const std::string& extra = {}) {
      return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(text.size()) +
             "\r\n" + extra + "\r\n" + text;
    };
    if (line.find("?uploads=") != std::string::npos) {
      return body(200,
                  "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
    }
    if (std::size_t at = line.find("partNumber="); at != std::string::npos) {
      int part = std::stoi(line.substr(at + 11));
      int now = ++active_;
      for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      --active_;
      if (part == fail_part_)
        return body(500, "<Error><Code>InternalError</Code><Message>disk</Message></Error>");
      return body(200, "", "ETag: \"e" + std::to_string(part) + "\"\r\n");
    }
    if (line.rfind("POST", 0) == 0) {
      return body(200, "<CompleteMultipartUploadResult><ETag>\"all\"</ETag></CompleteMultipartUploadResult>");
    }
    return body(204, "");  // the abort
  }

  int fail_part_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> requests_;
  std::atomic<int> active_{0}, most_{0};
};

TEST(S3Bucket, MultipartPartsGoInParallelAndAFailedPartAbortsTheUpload) {
  const std::string content = Pattern(5 * 8 * 1024 * 1024 + 100);  // 6 parts
  {
    MultipartServer server;
    S3Config config;
    config.bucket = "b";
    config.endpoint = server.endpoint();
    config.credentials = {"id", "secret", ""};
    std::unique_ptr<Bucket> bucket = Open(config);
    ASSERT_TRUE(Put(*bucket, "big", content).ok());
    // Several parts at once, never more than the connections (all 4 unless the machine is
    // so loaded that a part finishes before the next is filled).
    EXPECT_GE(server.most_parts_at_once(), 2);
    EXPECT_LE(server.most_parts_at_once(), remote::objstore::kUploadConnections);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 8u);  // start, 6 parts, completion
    EXPECT_EQ(requests.front(), "POST /b/big?uploads= HTTP/1.1");
    EXPECT_EQ(requests.back(), "POST /b/big?uploadId=U1 HTTP/1.1");
  }
  {
    MultipartServer server(2);
    S3Config config;
    config.bucket = "b";
    config.endpoint = server.endpoint();
    config.credentials = {"id", "secret", ""};
    config.sleep = [](std::chrono::milliseconds) {};
    std::unique_ptr<Bucket> bucket = Open(config);
    remote::RemoteStatus put = Put(*bucket, "big", content);
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error().find("InternalError: disk (HTTP 500, PUT /b/big)"), std::string::npos)
        << put.error();
    std::vector<std::string> requests = server.requests();
    EXPECT_EQ(requests.back(), "DELETE /b/big?uploadId=U1 HTTP/1.1");
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT /b/big?partNumber=2&uploadId=U1 HTTP/1.1"),
              3);
  }
}

}  // namespace
}  // namespace ombrix::testing

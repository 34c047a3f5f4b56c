// The Azure Blob bucket: the Shared Key string to sign by its rules, and the bucket
// against the Azurite peer (which checks every signature): keys that test the encoding,
// listings with delimiter and markers, streamed reads, Put Blob and block uploads,
// copies, deletes, metadata and the service's error codes.
#include "remote/objstore/azure_bucket.h"

#include <unistd.h>

#include "azure_test_support.h"
#include "bucket_test_support.h"
#include "remote/objstore/azure_xml.h"

namespace ombrix::testing {
namespace {

using remote::Bucket;
using remote::BucketEntry;
using remote::objstore::AzureConfig;
using remote::objstore::AzureSigningRequest;
using remote::objstore::AzureStringToSign;
using remote::objstore::CopyState;
using remote::objstore::OpenAzureBucket;
using remote::objstore::ReadCopyState;

// Uses EXPECT because ASSERT needs a function returning void. A failure is recorded and nullptr
// returned, so a caller that goes on must not use the result unchecked.
std::unique_ptr<Bucket> Open(const AzureConfig& config) {
  auto opened = OpenAzureBucket(config);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

TEST(AzureSigning, StringToSignFollowsTheCanonicalRules) {
  // The standard headers in their fixed order (a zero length as an empty field), the x-ms-
  // headers in lower case, sorted and with folded white space, then the resource with the
  // account before the path and the query names in lower case, sorted, values decoded and
  // several values of one name joined.
  AzureSigningRequest request;
  request.method = "PUT";
  // The path already begins with the account, and signing puts the account in front again, which
  // is why the expected resource starts with "/acct/acct/". The path stays percent-encoded.
  request.encoded_path = "/acct/box/a%20b.txt";
  request.account = "acct";
  // Given out of order on purpose of the check: the two values of "a" must come out as "a:1,2",
  // and "BlockId" must sort as "blockid" between "a" and "comp".
  request.query = {{"comp", "block"}, {"BlockId", "QUJD+/=="}, {"a", "2"}, {"a", "1"}};
  request.headers = {{"X-Ms-Version", "2023-11-03"},
                     {"Content-Length", "0"},
                     {"x-ms-meta-Ombrixts", "  12   34 "},
                     {"Content-Type", "text/plain"},
                     {"x-ms-date", "Tue, 15 Dec 2026 10:00:00 GMT"},
                     {"Range", "bytes=0-9"}};
  // Eleven fields follow the verb, each ended by a newline even when empty. Content-Length is the
  // third and empty for "0", Content-Type the fifth and Range the eleventh. The x-ms- headers come
  // after them, and the resource ends without a newline.
  EXPECT_EQ(AzureStringToSign(request),
            "PUT\n\n\n\n\ntext/plain\n\n\n\n\n\nbytes=0-9\n"
            "x-ms-date:Tue, 15 Dec 2026 10:00:00 GMT\nx-ms-meta-ombrixts:12 34\nx-ms-version:2023-11-03\n"
            "/acct/acct/box/a%20b.txt\na:1,2\nblockid:QUJD+/==\ncomp:block");
  // A length other than zero is written out. Without x-ms- headers or a query, the resource
  // follows the eleven fields directly and nothing follows the path.
  request.headers = {{"Content-Length", "42"}};
  request.query.clear();
  EXPECT_EQ(AzureStringToSign(request), "PUT\n\n\n42\n\n\n\n\n\n\n\n\n/acct/acct/box/a%20b.txt");
}

TEST(AzureSigning, HttpDateIsInEnglishAndUtc) {
  // The input counts seconds since 1970 in UTC, so a conversion through local time would show
  // another hour on a machine whose zone is off UTC.
  EXPECT_EQ(remote::objstore::HttpDate(std::chrono::system_clock::from_time_t(1781517600)),
            "Mon, 15 Jun 2026 10:00:00 GMT");
}

TEST(AzureXml, ListingPagesAndBrokenDocuments) {
  const std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"box\"><Blobs>"
      "<Blob><Name>d/a.txt</Name><Properties><Last-Modified>Tue, 15 Dec 2026 10:00:00 GMT</Last-Modified>"
      "<Content-Length>12</Content-Length></Properties></Blob>"
      "<BlobPrefix><Name>d/sub/</Name></BlobPrefix></Blobs><NextMarker>m2</NextMarker></EnumerationResults>";
  std::string error;
  auto parsed = remote::objstore::ParseBlobList(page, error);
  ASSERT_TRUE(parsed.has_value()) << error;
  ASSERT_EQ(parsed->blobs.size(), 1u);
  EXPECT_EQ(parsed->blobs[0].key, "d/a.txt");
  EXPECT_EQ(parsed->blobs[0].size, 12);
  // The Last-Modified text of the page in milliseconds since 1970.
  EXPECT_EQ(parsed->blobs[0].mtime_ms, 1'797'328'800'000);
  ASSERT_EQ(parsed->prefixes.size(), 1u);
  EXPECT_TRUE(parsed->prefixes[0].prefix);
  // The marker must be handed on, since it is what asks the service for the next page.
  EXPECT_EQ(parsed->next_marker, "m2");

  // Each broken body must give no result and an error that contains the given piece of text, so
  // the rest of the wording can change freely.
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  } broken[] = {
      {"not XML", "<EnumerationResults><Blobs>", "malformed XML"},
      {"an error document", "<Error><Code>X</Code></Error>", "not a blob listing"},
      {"blob without name",
       "<EnumerationResults><Blobs><Blob><Properties/></Blob></Blobs></EnumerationResults>",
       "without a name"},
      {"negative size",
       "<EnumerationResults><Blobs><Blob><Name>k</Name><Properties><Last-Modified>Tue, 15 Dec 2026 10:00:00 "
       "GMT</Last-Modified><Content-Length>-1</Content-Length></Properties></Blob></Blobs></"
       "EnumerationResults>",
       "valid size or time"},
      {"no time",
       "<EnumerationResults><Blobs><Blob><Name>k</Name><Properties><Content-Length>1</Content-Length>"
       "</Properties></Blob></Blobs></EnumerationResults>",
       "valid size or time"},
  };
  for (const Case& test : broken) {
    SCOPED_TRACE(test.what);
    // Cleared so that a text left by the case before cannot satisfy the check.
    error.clear();
    EXPECT_FALSE(remote::objstore::ParseBlobList(test.body, error).has_value());
    EXPECT_NE(error.find(test.error), std::string::npos) << error;
  }
  // The ids must keep the order given, because Put Block List joins the blocks in the order of
  // this list.
  EXPECT_EQ(remote::objstore::BlockListBody({"QQ==", "Qg=="}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>QQ==</Latest><Latest>Qg==</Latest>"
            "</BlockList>");
}

TEST(AzureBucket, RefusesUnusableConfigurationsWithoutContactingTheService) {
  // Every case starts from the same usable configuration and spoils one field, so the error can be
  // tied to that field. The lambdas capture nothing, which lets them convert to plain function
  // pointers.
  struct Case {
    const char* what;
    void (*change)(AzureConfig&);
    const char* error;
  } cases[] = {
      {"key not base64", [](AzureConfig& c) { c.account_key = "not*base64!"; }, "not valid base64"},
      {"key of bad length", [](AzureConfig& c) { c.account_key = "abc"; }, "not valid base64"},
      {"empty key", [](AzureConfig& c) { c.account_key.clear(); }, "not valid base64"},
      {"no account", [](AzureConfig& c) { c.account.clear(); }, "account name is empty"},
      {"no container", [](AzureConfig& c) { c.container.clear(); }, "container name is empty"},
      {"slash in container", [](AzureConfig& c) { c.container = "a/b"; }, "must not contain"},
      {"plain http afar", [](AzureConfig& c) { c.endpoint = "http://example.com/acct"; }, "plain http"},
      {"no scheme", [](AzureConfig& c) { c.endpoint = "127.0.0.1:10000/acct"; }, "http:// or https://"},
      {"query in endpoint", [](AzureConfig& c) { c.endpoint = "https://h/acct?x=1"; }, "scheme://host"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    AzureConfig config;
    config.account = "acct";
    config.account_key = "a2V5";
    config.container = "box";
    test.change(config);
    auto opened = OpenAzureBucket(config);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find(test.error), std::string::npos) << opened.error();
  }
  // The configuration the cases start from, left unspoiled: it must open, or the refusals above
  // would say nothing about the changed fields.
  AzureConfig fine;
  fine.account = "acct";
  fine.account_key = "a2V5";
  fine.container = "box";
  EXPECT_TRUE(OpenAzureBucket(fine).ok());  // the service's own https endpoint
}

TEST(AzureBucket, CopyStatesFromTheHeaders) {
  // The status text alone decides the kind, and an empty or unfamiliar one gives kUnknown. The
  // description, progress and id must be read in every state, a successful one included.
  struct Case {
    const char* status;
    CopyState::Kind kind;
  } cases[] = {{"success", CopyState::kSuccess}, {"pending", CopyState::kPending},
               {"failed", CopyState::kFailed},   {"aborted", CopyState::kAborted},
               {"", CopyState::kUnknown},        {"odd", CopyState::kUnknown}};
  for (const Case& test : cases) {
    HttpResponse response;
    response.headers = {{"x-ms-copy-status", test.status},
                        {"x-ms-copy-status-description", "500 InternalError Copy failed."},
                        {"x-ms-copy-progress", "10/20"},
                        {"x-ms-copy-id", "id-1"}};
    CopyState state = ReadCopyState(response);
    EXPECT_EQ(state.kind, test.kind) << test.status;
    EXPECT_EQ(state.description, "500 InternalError Copy failed.");
    EXPECT_EQ(state.progress, "10/20");
    EXPECT_EQ(state.id, "id-1");
  }
}

// Gives each test an open bucket on the peer and a key prefix of its own. The tests share one
// container and do not empty it, so keys and listings must stay below prefix_.
class AzureBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindAzurePeer();
    OMBRIX_REQUIRE_AZURE(peer_);
    const long created = CreateContainer(peer_, peer_.container);
    // 201 means the container was created now, 409 that it was there already; both leave it ready
    // for use.
    ASSERT_TRUE(created == 201 || created == 409) << created;
    // The closing slash makes the prefix a folder level, so delimiter listings below it start at
    // the test's own names.
    prefix_ = UniquePrefix("bucket") + "/";
    bucket_ = Open(PeerConfig(peer_));
    ASSERT_NE(bucket_, nullptr);
  }
  // The process id separates test processes running side by side, the counter the calls within one
  // process, and the clock digits a later run that gets the same process id. A result looks like
  // "bucket-4711-0-123456".
  static std::string UniquePrefix(const std::string& what) {
    static int counter = 0;
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }
  AzurePeer peer_;
  std::string prefix_;
  std::unique_ptr<Bucket> bucket_;
};

TEST_F(AzureBucketTest, KeysWithEveryEncodedCharacterRoundTrip) {
  // Each key's path is signed as sent; the peer refuses a wrong signature.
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
    // The bound is a moment in 2020 in milliseconds. A present time given in seconds by mistake,
    // below two billion, would fail it.
    EXPECT_GT(attributes->mtime_ms, 1'600'000'000'000);
    EXPECT_EQ(Get(*bucket_, key), "content of " + name);
  }
  // Without a delimiter "deep/er/key.txt" is listed as a blob too, so the count must equal the
  // number of keys and no entry may be a prefix.
  auto listed = bucket_->List(prefix_, "");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), std::size(keys));
  for (const BucketEntry& entry : listed.value()) EXPECT_FALSE(entry.prefix);
}

TEST_F(AzureBucketTest, ListsOneLevelWithDelimiterAcrossPages) {
  // Eight blobs make seven entries on one level: "c/1.txt" and "c/2.txt" fold into "c/", and the
  // blob "e/" folds into a prefix because its own name ends in the delimiter.
  for (const char* name : {"a.txt", "b.txt", "c/1.txt", "c/2.txt", "d.txt", "e/", "f/x/y.txt", "g.txt"}) {
    ASSERT_TRUE(Put(*bucket_, prefix_ + name, name).ok());
  }
  // Pages of two entries: the listing follows NextMarker to the end.
  for (int page : {2, 5000}) {
    SCOPED_TRACE(page);
    AzureConfig config = PeerConfig(peer_);
    // 5000 takes all entries in one page; both sizes must give the same listing.
    config.list_page_size = page;
    auto bucket = Open(config);
    auto listed = bucket->List(prefix_, "/");
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> keys;
    for (const BucketEntry& entry : listed.value()) {
      // Cuts off the test's prefix and marks folded entries with "*", so one comparison checks
      // names, kinds and order.
      keys.push_back(entry.key.substr(prefix_.size()) + (entry.prefix ? "*" : ""));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "b.txt", "c/*", "d.txt", "e/*", "f/*", "g.txt"}));
    auto all = bucket->List(prefix_, "");
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->size(), 8u);
  }
  // A prefix with nothing below it is a successful empty listing, not NotFound.
  auto empty = bucket_->List(prefix_ + "nothing/", "/");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(AzureBucketTest, LargeAndUnknownLengthWritesGoInBlocks) {
  // 3.5 blocks of 8 MiB in odd chunk sizes, exactly one block, and an empty blob; each
  // read back whole and with its metadata (committed by Put Block List).
  struct Case {
    const char* name;
    // The first size is 29372473 bytes: three full blocks of 8388608 and a rest of 4206649. The
    // second ends exactly on a block boundary, and the third has no content to fill a block.
    std::size_t size;
  } cases[] = {{"big.bin", 28 * 1024 * 1024 + 12345}, {"one-block.bin", 8 * 1024 * 1024}, {"empty.bin", 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string content = Pattern(test.size);
    const std::string key = prefix_ + test.name;
    // Chunks of 999983 bytes do not divide the block size, so writes cross block boundaries and
    // the writer must carry the remainder into the next block.
    ASSERT_TRUE(Put(*bucket_, key, content, {{"ombrixts", "42"}}, 999'983).ok());
    auto attributes = bucket_->Attributes(key);
    ASSERT_TRUE(attributes.ok()) << attributes.error();
    EXPECT_EQ(attributes->size, static_cast<std::int64_t>(test.size));
    EXPECT_EQ(attributes->metadata["ombrixts"], "42");
    std::optional<std::string> back = Get(*bucket_, key);
    ASSERT_TRUE(back.has_value());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents, megabytes of them,
    // on a mismatch.
    EXPECT_TRUE(*back == content) << "content differs, " << back->size() << " bytes";
  }
  // A writer dropped before Close leaves no blob behind, even after blocks went out.
  {
    // The enclosing braces destroy the writer before Exists is asked.
    auto writer = bucket_->NewWriter(prefix_ + "dropped.bin", {});
    ASSERT_TRUE(writer.ok());
    // 9 MiB is more than one block of 8 MiB, so the writer has a full block to send before it is
    // dropped.
    const std::string part = Pattern(9 * 1024 * 1024);
    ASSERT_TRUE(writer.value()->Write(part).ok());
  }
  auto dropped = bucket_->Exists(prefix_ + "dropped.bin");
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped.value());
}

TEST_F(AzureBucketTest, CopiesDeletesAndTellsMissingKeysApart) {
  ASSERT_TRUE(Put(*bucket_, prefix_ + "src.txt", "copy me", {{"ombrixts", "99"}}).ok());
  // The destination comes first, the source second.
  ASSERT_TRUE(bucket_->Copy(prefix_ + "dir/dst.txt", prefix_ + "src.txt").ok());
  EXPECT_EQ(Get(*bucket_, prefix_ + "dir/dst.txt"), "copy me");
  auto copied = bucket_->Attributes(prefix_ + "dir/dst.txt");
  ASSERT_TRUE(copied.ok());
  // The copy must carry the metadata of its source, although none is passed to Copy.
  EXPECT_EQ(copied->metadata["ombrixts"], "99");

  ASSERT_TRUE(bucket_->Delete(prefix_ + "src.txt").ok());
  auto exists = bucket_->Exists(prefix_ + "src.txt");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(exists.value());

  const std::string missing = prefix_ + "missing.txt";
  // A missing key must be told apart from other failures in each operation, and for Copy it is the
  // source that is missing.
  EXPECT_TRUE(bucket_->Delete(missing).not_found());
  EXPECT_TRUE(bucket_->Attributes(missing).not_found());
  EXPECT_TRUE(bucket_->Copy(prefix_ + "x", missing).not_found());
  std::string error;
  EXPECT_FALSE(Get(*bucket_, missing, &error).has_value());
  // The error text must name both the service's code and the HTTP status.
  EXPECT_NE(error.find("BlobNotFound"), std::string::npos) << error;
  EXPECT_NE(error.find("HTTP 404"), std::string::npos) << error;
}

TEST_F(AzureBucketTest, ServiceErrorsBecomeTextsWithTheirCodes) {
  struct Case {
    const char* what;
    void (*change)(AzureConfig&);
    const char* code;
  } cases[] = {
      {"another key", [](AzureConfig& c) { c.account_key = "a2V5"; }, "AuthorizationFailure"},
      {"no container", [](AzureConfig& c) { c.container = "no-such-container"; }, "ContainerNotFound"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    AzureConfig config = PeerConfig(peer_);
    test.change(config);
    auto bucket = Open(config);
    auto listed = bucket->List("", "/");
    ASSERT_FALSE(listed.ok());
    // The service answers 404 for a missing container as well, but not_found is kept for missing
    // blobs; otherwise a wrong container name would look like an absent file.
    EXPECT_FALSE(listed.not_found());
    EXPECT_NE(listed.error().find(test.code), std::string::npos) << listed.error();
    // The error must stay on one line, even though the service's answer may span several.
    EXPECT_EQ(listed.error().find('\n'), std::string::npos) << listed.error();
    // A HEAD answer has no body: its code comes from the x-ms-error-code header.
    auto head = bucket->Attributes("some/key");
    ASSERT_FALSE(head.ok());
    EXPECT_FALSE(head.not_found()) << head.error();
    EXPECT_NE(head.error().find(test.code), std::string::npos) << head.error();
    // Writing must fail as well; Put returns the failure whichever step of the write met it.
    EXPECT_FALSE(Put(*bucket, "some/key", "x").ok());
  }
}

}  // namespace
}  // namespace ombrix::testing

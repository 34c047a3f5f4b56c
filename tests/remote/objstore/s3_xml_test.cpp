// The parsers of S3's XML answers: well-formed answers, error documents, and answers that
// are truncated, malformed or not what was asked for.
#include "remote/objstore/s3_xml.h"

#include <gtest/gtest.h>

namespace ombrix::remote::objstore {
namespace {

const char* kPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>in/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>
  <IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>
  <Contents><Key>in/a &amp; b.txt</Key><LastModified>2024-01-31T23:59:59.123Z</LastModified><ETag>"x"</ETag>
    <Size>42</Size><StorageClass>STANDARD</StorageClass></Contents>
  <CommonPrefixes><Prefix>in/sub/</Prefix></CommonPrefixes>
</ListBucketResult>)";

TEST(S3Xml, ReadsAListingPage) {
  std::string error;
  auto page = ParseListPage(kPage, error);
  ASSERT_TRUE(page) << error;
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "in/a & b.txt");
  EXPECT_EQ(page->objects[0].size, 42);
  EXPECT_EQ(page->objects[0].mtime_ms, 1706745599123);
  ASSERT_EQ(page->prefixes.size(), 1u);
  EXPECT_EQ(page->prefixes[0].key, "in/sub/");
  EXPECT_TRUE(page->prefixes[0].prefix);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "tok+/=");
}

TEST(S3Xml, ReadsErrorDocumentsAndCompletions) {
  auto doc = ParseError(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does not "
      "exist</Message><BucketName>x</BucketName></Error>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->code, "NoSuchBucket");
  EXPECT_EQ(doc->message, "The specified bucket does not exist");
  EXPECT_FALSE(ParseError("<ListBucketResult/>"));
  EXPECT_FALSE(ParseError(""));

  std::string error;
  EXPECT_EQ(
      ParseUploadId("<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>",
                    error),
      "u-1");
  std::string etag;
  EXPECT_TRUE(
      ParseCompletion("<CopyPartResult><ETag>\"e\"</ETag></CopyPartResult>", "CopyPartResult", error, &etag));
  EXPECT_EQ(etag, "\"e\"");
  // A copy or completion that failed after its 200 status line.
  EXPECT_FALSE(ParseCompletion("<Error><Code>InternalError</Code><Message>later</Message></Error>",
                               "CompleteMultipartUploadResult", error));
  EXPECT_EQ(error, "InternalError: later");
  EXPECT_EQ(CompletionBody({"\"a\"", "b"}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>b</ETag></Part></CompleteMultipartUpload>");
}

TEST(S3Xml, RefusesTruncatedMalformedAndUnexpectedAnswers) {
  const std::string page = kPage;
  const std::string bad[] = {
      page.substr(0, page.size() / 2),          // cut off
      "<html><body>proxy error</body></html>",  // not a listing
      "",                                       // nothing
      "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",  // bad size
      "<ListBucketResult><Contents><Key>k</Key><Size>1</Size><LastModified>yesterday</LastModified>"
      "</Contents></ListBucketResult>",                            // bad time
      "<ListBucketResult><CommonPrefixes/></ListBucketResult>",    // empty prefix
      std::string("<ListBucketResult>\0</ListBucketResult>", 38),  // a NUL byte
  };
  for (const std::string& body : bad) {
    std::string error;
    EXPECT_FALSE(ParseListPage(body, error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
  std::string error;
  EXPECT_FALSE(ParseUploadId("<InitiateMultipartUploadResult/>", error));
  EXPECT_FALSE(ParseIsoTime("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(ParseIsoTime("2024-01-01T00:00:00"));
  EXPECT_EQ(ParseIsoTime("1970-01-01T00:00:01Z"), 1000);
}

}  // namespace
}  // namespace ombrix::remote::objstore

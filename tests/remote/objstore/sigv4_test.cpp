// SigV4 signing against the examples that AWS documents for S3 and the general signing
// test suite, and the percent-encoding of the signing rules.
#include "remote/objstore/sigv4.h"

#include <gtest/gtest.h>

namespace ombrix::remote::objstore {
namespace {

const AwsCredentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const AwsCredentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  const AwsCredentials* credentials;
  const char* region;
  const char* service;
  const char* amz_date;
  SigningRequest request;
  const char* signed_headers;
  const char* signature;
};

TEST(SigV4, MatchesTheDocumentedExamples) {
  const Vector vectors[] = {
      {"S3 GET object with a range",
       &kS3Example,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object with a $ in the key",
       &kS3Example,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"PUT",
        "/" + UriEncode("test$file.text", true),
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle (empty query value)",
       &kS3Example,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 list objects (query sorted)",
       &kS3Example,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"signing suite get-vanilla",
       &kSuite,
       "us-east-1",
       "service",
       "20150830T123600Z",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    std::string scope =
        std::string(v.amz_date).substr(0, 8) + "/" + v.region + "/" + v.service + "/aws4_request";
    EXPECT_EQ(Authorization(*v.credentials, v.region, v.service, v.amz_date, v.request),
              "AWS4-HMAC-SHA256 Credential=" + v.credentials->access_key_id + "/" + scope +
                  ", SignedHeaders=" + v.signed_headers + ", Signature=" + v.signature);
  }
}

TEST(SigV4, DerivesTheDocumentedSigningKey) {
  EXPECT_EQ(HexLower(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, CanonicalRequestTrimsAndSortsHeaders) {
  SigningRequest request{"GET",
                         "/a",
                         {{"b", "2"}, {"a", "x y"}, {"a", "1"}},
                         {{"My-Header", "  two   words  "}, {"Host", "h"}, {"my-header", "again"}},
                         "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(
      CanonicalRequest(request),
      "GET\n/a\na=1&a=x%20y&b=2\nhost:h\nmy-header:two words,again\n\nhost;my-header\nUNSIGNED-PAYLOAD");
}

TEST(SigV4, UriEncodingFollowsTheSigningRules) {
  struct Case {
    const char* text;
    bool keep_slash;
    const char* encoded;
  };
  const Case cases[] = {
      {"a b", true, "a%20b"},
      {"a+b", true, "a%2Bb"},
      {"tilde~dash-dot._", true, "tilde~dash-dot._"},
      {"100%", true, "100%25"},
      {"dir/sub/file", true, "dir/sub/file"},
      {"dir/sub", false, "dir%2Fsub"},
      {"\xe1\x88\xb4", true, "%E1%88%B4"},  // one non-ASCII character, byte by byte
      {"=&?#*", false, "%3D%26%3F%23%2A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UriEncode(c.text, c.keep_slash), c.encoded) << c.text;
  }
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1369353600)), "20130524T000000Z");
}

}  // namespace
}  // namespace ombrix::remote::objstore

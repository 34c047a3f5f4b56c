// The XML answers of S3, read with pugixml: listing pages (ListObjectsV2), error
// documents, the start and the completion of multipart uploads, and copy results. Every
// parser takes the body as the server sent it and returns a value or an error text; a
// malformed, truncated or unexpected document is an error, never a crash.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/bucket.h"

namespace ombrix::remote::objstore {

// An error document: <Error><Code>NoSuchBucket</Code><Message>...</Message></Error>.
struct S3ErrorDoc {
  std::string code;
  std::string message;
};
// The document's code and message; nothing when the body is not an error document.
std::optional<S3ErrorDoc> ParseError(std::string_view body);

struct ListPage {
  std::vector<BucketEntry> objects;   // Contents, in the server's order
  std::vector<BucketEntry> prefixes;  // CommonPrefixes
  bool truncated = false;
  std::string next_token;  // NextContinuationToken
};
// A ListBucketResult page; `error` receives the reason when it is not one.
std::optional<ListPage> ParseListPage(std::string_view body, std::string& error);

// The UploadId of an InitiateMultipartUploadResult.
std::optional<std::string> ParseUploadId(std::string_view body, std::string& error);

// Whether a CompleteMultipartUpload, CopyObject or UploadPartCopy answer (which arrive with
// status 200 even when they failed) reports success; the ETag of a copied part is returned
// through `etag`.
bool ParseCompletion(std::string_view body, std::string_view root, std::string& error,
                     std::string* etag = nullptr);

// Milliseconds since 1970 of an ISO 8601 time as S3 writes it ("2024-01-31T23:59:59.123Z").
std::optional<std::int64_t> ParseIsoTime(std::string_view text);

// The body of CompleteMultipartUpload for parts 1..n with their ETags.
std::string CompletionBody(const std::vector<std::string>& etags);

}  // namespace ombrix::remote::objstore

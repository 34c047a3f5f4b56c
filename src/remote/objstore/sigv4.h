// AWS Signature Version 4: the request signing of S3 (and of every AWS service).
//
// A request is signed over its canonical form: method, canonical URI, canonical query,
// the signed headers (lower-case names, trimmed values, sorted) and the payload's
// SHA-256 (or "UNSIGNED-PAYLOAD"). The percent-encoding is the signing rules' own, which
// is not that of URLs in general: only A-Z a-z 0-9 - . _ ~ stay, every other byte (a
// space, "+", "%", each byte of a non-ASCII character) becomes "%XX" in upper case, and
// "/" stays in a path but not in a query. S3 encodes the object key once (other
// services encode the path twice).
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.h"

namespace ombrix::remote::objstore {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;  // raw names and values
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

// The payload hash of a request whose body is not hashed (allowed for S3 over TLS).
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encoding of the signing rules; "/" is kept when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);

// "name=value&..." with encoded names and values, sorted by name, then value.
std::string CanonicalQuery(const QueryParams& query);

// The request as it is signed. `canonical_uri` is already encoded ("/bucket/a%20b").
struct SigningRequest {
  std::string method;
  std::string canonical_uri;
  QueryParams query;
  SignedHeaders headers;  // every header that is signed; "host" must be one of them
  std::string payload_hash;
};

std::string CanonicalRequest(const SigningRequest& request);

// "20130524T000000Z" of a time, in UTC.
std::string AmzDate(std::chrono::system_clock::time_point when);

// The key that signs for one day, region and service.
Sha256Digest SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);

// The value of the Authorization header: "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=...". `amz_date` is the request's x-amz-date (which the caller sends and, as a
// rule, signs).
std::string Authorization(const AwsCredentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amz_date, const SigningRequest& request);

}  // namespace ombrix::remote::objstore

// The S3 bucket: the Bucket interface (remote/bucket.h) over the S3 REST API on the
// program's HTTP client, every request signed with AWS Signature Version 4.
//
// Addressing: without an endpoint, the regional AWS endpoint of `region`
// (s3.<region>.amazonaws.com), virtual-hosted style (<bucket>.s3...) for bucket names that
// are valid host labels, path style (s3.../<bucket>) for the others (dots, capitals,
// underscores). With an endpoint (S3-compatible stores, local servers), path style on
// that endpoint. Plain http:// is accepted only for loopback endpoints unless
// `allow_plain_http` says otherwise.
//
// Requests: over https the payload is not hashed (UNSIGNED-PAYLOAD, TLS protects it);
// over http its SHA-256 is signed. Requests that can be repeated are tried up to
// kAttempts times with jittered exponential back-off on 5xx answers, SlowDown,
// RequestTimeout and dropped connections; a download whose bytes have started flowing is
// not repeated. Error documents become "<Code>: <Message> (HTTP <status>, <request>)".
//
// Uploads: a writer buffers up to one part; an object that fits in the first part is one
// PutObject, a larger one (or one of unknown length) a multipart upload whose part size
// grows (PartSize), so that 10,000 parts hold more than 5 TiB. Up to kUploadConnections
// parts are sent at once within kUploadMemoryBudget bytes of buffered parts (at least
// one part). Copies above `multipart_copy_above` bytes are multipart copies.
//
// Bounds: an XML answer over kMaxXmlAnswer bytes is refused; a listing whose pages stop
// advancing is an error; a transfer that moves no byte for kStallTimeout fails.
//
// Thread-safety: a bucket and its streams belong to one thread (the writer's part
// uploads run on its own worker threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/bucket.h"
#include "remote/objstore/part_uploads.h"
#include "remote/objstore/sigv4.h"
#include "remote/objstore/store_request.h"

namespace ombrix::remote::objstore {

inline constexpr std::int64_t kMiB = std::int64_t{1} << 20;
inline constexpr std::int64_t kFirstPartSize = 8 * kMiB;
inline constexpr int kMaxParts = 10000;
inline constexpr std::int64_t kMaxCopySize = std::int64_t{5} << 30;  // largest single CopyObject
inline constexpr std::int64_t kCopyPartSize = 1024 * kMiB;
inline constexpr std::size_t kMaxXmlAnswer = std::size_t{16} << 20;
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{60};

struct S3Config {
  std::string region;  // empty: us-east-1
  std::string bucket;
  std::string endpoint;  // "scheme://host[:port]"; empty: the AWS endpoint of the region
  bool allow_plain_http = false;
  AwsCredentials credentials;
  bool verify_peer = true;
  std::string ca_file;
  std::int64_t multipart_copy_above = kMaxCopySize;
  // Waits between attempts; a seam for tests.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Where requests go, derived from the configuration.
struct S3Endpoint {
  std::string scheme;      // "http" or "https"
  std::string host;        // as in the Host header: name or address, ":port" when not the default
  std::string base_url;    // scheme://host
  bool path_style = true;  // "/<bucket>/<key>"; else the bucket is in the host name
};
RemoteResult<S3Endpoint> ResolveEndpoint(const S3Config& config);

// The size of part `number` (1-based) of a multipart upload: 8 MiB, growing by 11 MiB
// every 100 parts, so that parts 1..10,000 hold over 5 TiB.
std::int64_t PartSize(int number);

// A bucket handle; the store is not contacted. Errors: an empty bucket name, an
// unusable endpoint, plain http to a non-loopback host.
RemoteResult<std::unique_ptr<Bucket>> OpenS3Bucket(S3Config config);

}  // namespace ombrix::remote::objstore

// The Google Cloud Storage bucket: the Bucket interface (remote/bucket.h) over one bucket
// of the Cloud Storage JSON API on the program's HTTP client, every request authorised
// with an OAuth 2.0 access token of the credentials (google_credentials.h).
//
// Addressing: the JSON API's base URL, by default https://storage.googleapis.com;
// requests go to <base>/storage/v1/b/<bucket>/o... and uploads to
// <base>/upload/storage/v1/b/<bucket>/o. An endpoint given with the "/storage/v1" path
// is accepted as well. Plain http is accepted only for loopback endpoints unless
// `allow_plain_http` says otherwise.
//
// Requests: listings page with pageToken; downloads read the object's metadata, then its
// media (alt=media) of that generation, streamed; copies are rewrites, repeated with the
// rewriteToken until the service says done; uploads are resumable sessions. An answer of
// 401 (a token that expired on the way) fetches a new token and is sent once more; 408,
// 429 and 5xx answers are retried as the other stores' are (store_request.h). Error
// documents ({"error": {"code", "message", "errors": [{"reason"}]}}) become
// "<reason>: <message> (HTTP <status>, <request>)"; 404 is kNotFound.
//
// Uploads: a writer buffers one chunk (`chunk_size`, a multiple of 256 KiB) and sends
// the chunks of a resumable session in order, the length unknown ("bytes a-b/*") until
// the last chunk names the total. An answer 308 says in its Range header how much the
// service holds; what it did not keep is sent again. A chunk whose exchange fails asks the
// session how far it got ("bytes */*") and goes on from there. Memory: one chunk.
//
// Thread-safety: a bucket and its streams belong to one thread (a reader's download runs
// on its own thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/bucket.h"
#include "remote/objstore/google_credentials.h"

namespace ombrix::remote::objstore {

inline constexpr std::int64_t kGcsChunkAlignment = 256 * 1024;
inline constexpr std::int64_t kGcsChunkSize = 8 * 1024 * 1024;
inline constexpr char kGcsDefaultEndpoint[] = "https://storage.googleapis.com";
// Rewrite calls of one copy before it is given up (each call copies a share of the object).
inline constexpr int kMaxRewriteCalls = 100000;

struct GcsConfig {
  std::string bucket;
  std::string endpoint;  // the JSON API's base URL; empty: kGcsDefaultEndpoint
  std::shared_ptr<google::Credentials> credentials;
  bool allow_plain_http = false;
  bool verify_peer = true;
  std::string ca_file;
  std::int64_t chunk_size = kGcsChunkSize;  // a multiple of kGcsChunkAlignment
  int list_page_size = 1000;                // maxResults of a listing page (the service's largest)
  // Waits between attempts; a seam for tests.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// A bucket handle; the service is not contacted. Errors: an empty bucket name or one with
// "/", no credentials, an unusable endpoint, plain http to a non-loopback host, a chunk
// size that is not a positive multiple of 256 KiB.
RemoteResult<std::unique_ptr<Bucket>> OpenGcsBucket(GcsConfig config);

// The text of an error answer of the JSON API (exposed for tests).
std::string GcsErrorText(long status, const std::string& body, const std::string& request);

}  // namespace ombrix::remote::objstore

// The Azure Blob Storage bucket: the Bucket interface (remote/bucket.h) over one container
// of the Blob service's REST API on the program's HTTP client, every request authorised
// with the account's Shared Key (azure_signing.h) and naming the service version
// kAzureVersion.
//
// Addressing: without an endpoint, https://<account>.blob.core.windows.net; with one, the
// blob service URL as a connection string's BlobEndpoint gives it, a path included (for
// the storage emulator "http://127.0.0.1:10000/devstoreaccount1"). Plain http:// is
// accepted only for loopback endpoints unless `allow_plain_http` says otherwise.
//
// Requests are retried as the S3 bucket's are (store_request.h), on 5xx answers and on
// the codes ServerBusy, OperationTimedOut and InternalError. Error documents (or, for
// HEAD answers, the x-ms-error-code header) become "<Code>: <Message> (HTTP <status>,
// <request>)"; BlobNotFound is kNotFound.
//
// Uploads: a writer buffers up to one block; an object that fits in the first block is
// one Put Blob, a larger one (or one of unknown length) Put Block calls, kUploadConnections
// blocks in flight within kUploadMemoryBudget bytes, then one Put Block List that commits
// them with the metadata. Block sizes grow as S3's parts do (PartSize), and at most
// kMaxParts blocks are written, so an object holds more than 5 TiB.
//
// Copies: Copy Blob within the account; a copy the service reports as pending is
// followed until it succeeds, fails or is aborted, and one whose progress does not move
// for kCopyStall fails.
//
// Thread-safety: a bucket and its streams belong to one thread (a writer's block uploads
// run on its own worker threads).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "remote/bucket.h"

namespace ombrix::remote::objstore {

inline constexpr std::chrono::minutes kCopyStall{15};

struct AzureConfig {
  std::string account;
  std::string account_key;  // base64 text as the service issues it
  std::string container;
  std::string endpoint;  // blob service URL; empty: https://<account>.blob.core.windows.net
  bool allow_plain_http = false;
  bool verify_peer = true;
  std::string ca_file;
  // Waits between attempts and between looks at a pending copy; a seam for tests.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds copy_poll{1000};
  int list_page_size = 5000;  // maxresults of List Blobs (5000 is the service's largest)
};

// A bucket handle; the service is not contacted. Errors: an account key that is not
// valid base64, an empty account or container name, an unusable endpoint, plain http to
// a non-loopback host.
RemoteResult<std::unique_ptr<Bucket>> OpenAzureBucket(AzureConfig config);

// The state of a copy as the headers of Copy Blob or Get Blob Properties give it.
struct CopyState {
  enum Kind { kSuccess, kPending, kFailed, kAborted, kUnknown } kind = kUnknown;
  std::string status;  // x-ms-copy-status as sent
  std::string description;
  std::string progress;  // "<copied>/<total>"
  std::string id;
};
CopyState ReadCopyState(const HttpResponse& response);

}  // namespace ombrix::remote::objstore

// What the object stores' requests share: sending with retries, and the merge of a
// listing's objects and common prefixes.
//
// Thread-safety: pure functions; `build` and the hooks run on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "remote/bucket.h"

namespace ombrix::remote::objstore {

inline constexpr int kAttempts = 3;

// The back-off before attempt `attempt` (2 or 3): a random share of 2^(attempt-1)
// seconds, at most 20 s (the official SDKs' "full jitter").
std::chrono::milliseconds RetryDelay(int attempt);

struct RetryRules {
  bool repeatable = true;  // false: one attempt (a body that cannot be sent again)
  // Whether an answer that arrived is worth another attempt.
  std::function<bool(const HttpResponse&)> retryable;
  // Waits between attempts; empty: the thread sleeps. A seam for tests.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::string where;  // the server, for the error text
};

// Sends the request that `build` makes (anew for each attempt: signatures carry the time)
// up to kAttempts times with RetryDelay between them, on answers that `retryable` accepts
// and on dropped exchanges; a download whose 2xx body has started flowing into on_body is
// not repeated. The last answer, whatever its status; an error when none arrived.
RemoteResult<HttpResponse> SendWithRetries(HttpSession& session, const std::function<HttpRequest()>& build,
                                           const RetryRules& rules);

// The entries of a listing in key order: `objects` and `prefixes` sorted and merged.
std::vector<BucketEntry> MergeByKey(std::vector<BucketEntry> objects, std::vector<BucketEntry> prefixes);

}  // namespace ombrix::remote::objstore

/*
 * Sends a request a bounded number of times with random waits in between, and merges the two
 * halves of a listing. An answer is returned as soon as it is not worth retrying or the attempts
 * run out, whatever its status; an error is returned only when an exchange broke down. Callers
 * must therefore still check the status.
 */
#include "remote/objstore/store_request.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <thread>

namespace ombrix::remote::objstore {

std::chrono::milliseconds RetryDelay(int attempt) {
  // One generator per thread, seeded once, so concurrent senders need no lock and do not wait in
  // step.
  static thread_local std::mt19937 random{std::random_device{}()};
  // Attempt 2 has a cap of 1 << 1 = 2 seconds and attempt 3 one of 4; a share of 0.5 then gives
  // 1000 or 2000 ms. The max keeps the shift count from going negative.
  const double cap = std::min(20.0, static_cast<double>(1 << std::max(0, attempt - 1)));
  std::uniform_real_distribution<double> share(0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(share(random) * cap * 1000));
}

RemoteResult<HttpResponse> SendWithRetries(HttpSession& session, const std::function<HttpRequest()>& build,
                                           const RetryRules& rules) {
  std::string failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      std::chrono::milliseconds delay = RetryDelay(attempt);
      if (rules.sleep) {
        rules.sleep(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
    }
    bool flowing = false;  // a streamed body has started: the request cannot be repeated
    HttpRequest request = build();
    if (request.on_head) {
      request.on_head = [&flowing, streams = static_cast<bool>(request.on_body), inner = request.on_head](
                            long status, const HttpHeaders& headers) {
        // Recorded before the inner handler runs. An error status leaves it false, since its body
        // is not the download itself.
        flowing = status >= 200 && status < 300 && streams;
        inner(status, headers);
      };
    }
    try {
      HttpResponse response = session.Perform(request);
      // On the last attempt this test is skipped, so even a retryable answer is handed to the
      // caller.
      if (rules.repeatable && attempt < kAttempts && rules.retryable && rules.retryable(response)) continue;
      return response;
    } catch (const HttpError& error) {
      failure = error.what();
      // After part of the body was delivered, a repeat would deliver those bytes twice. Only
      // HttpError is caught; other exceptions pass through.
      if (!rules.repeatable || flowing) break;
    }
  }
  return RemoteStatus::Failed("no answer from " + rules.where + " (" + failure + ")");
}

std::vector<BucketEntry> MergeByKey(std::vector<BucketEntry> objects, std::vector<BucketEntry> prefixes) {
  std::vector<BucketEntry> merged;
  merged.reserve(objects.size() + prefixes.size());
  auto by_key = [](const BucketEntry& a, const BucketEntry& b) { return a.key < b.key; };
  std::sort(objects.begin(), objects.end(), by_key);
  std::sort(prefixes.begin(), prefixes.end(), by_key);
  // std::merge needs both inputs sorted by the same comparison. Objects "a" and "c" with prefix
  // "b/" give "a", "b/", "c"; for equal keys the object comes first.
  std::merge(std::make_move_iterator(objects.begin()), std::make_move_iterator(objects.end()),
             std::make_move_iterator(prefixes.begin()), std::make_move_iterator(prefixes.end()),
             std::back_inserter(merged), by_key);
  return merged;
}

}  // namespace ombrix::remote::objstore

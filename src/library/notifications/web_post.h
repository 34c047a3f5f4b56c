// The one exchange the web notifications make: a POST through the program's HTTP client
// whose whole answer is read as text, bounded in time and size, and given up when the
// job is halted.
//
// Thread-safety: call on the job's script thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/http_client.h"
#include "script/job_context.h"

namespace ombrix::library {

// The largest answer a notification service may send back.
inline constexpr std::size_t kMaxNotificationReply = 1024 * 1024;

struct WebReply {
  long status = 0;
  std::string body;
};

// Sends `request` (its method, timeout and headers as set) and reads the answer whole.
// Throws HttpError with the reason when no whole answer came: connection, TLS, the time
// limit, an answer above kMaxNotificationReply, or the job's halt (the halt text).
WebReply PostAndRead(script::JobContext& job, const HttpRequest& request);

}  // namespace ombrix::library

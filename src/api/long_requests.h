// The requests that may take long: compiling a script for a syntax check (up to the
// body limit, or a script file of up to kMaxScriptFileBytes) and listings that decrypt
// every record of a folder or copy the whole job registry. The HTTPS server serves them
// on threads of their own (HttpsServerOptions::long_request), so that they never hold
// up the threads that serve every other request, such as the unauthenticated GET /init.
#pragma once

#include <cstdint>

#include "api/http.h"

namespace ombrix::api {

// Matches on the method and the path as sent, before routing.
bool IsLongRequest(const Request& request);

// A list of the live jobs only (GET /v1/adm/jobs with a maxstatus below Done) walks
// just those: while there are at most this many, it is served like any short request,
// so that a monitor polling it does not wait behind syntax checks.
inline constexpr std::int64_t kShortLiveJobList = 1000;
// As above, knowing that `live_jobs` jobs are not ended now.
bool IsLongRequestNow(const Request& request, std::int64_t live_jobs);

}  // namespace ombrix::api

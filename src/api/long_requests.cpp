/*
 * Decides which requests count as long by comparing their method and path with a fixed table, with
 * one exception for short listings of live jobs.
 */
#include "api/long_requests.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/job_record.h"

namespace ombrix::api {
namespace {

struct LongRoute {
  std::string_view method;
  std::string_view path;
};

constexpr std::array kLongRoutes = {
    // Syntax checks.
    LongRoute{"POST", "/v1/adm/jobs"},
    LongRoute{"POST", "/v1/jobs"},
    LongRoute{"POST", "/v1/adm/syntaxchecker"},
    // The job registry as a whole.
    LongRoute{"GET", "/v1/adm/jobs"},
    LongRoute{"DELETE", "/v1/adm/jobs"},
    // Listings that open every record of a folder.
    LongRoute{"GET", "/v1/adm/administrators"},
    LongRoute{"GET", "/v1/adm/apikeys"},
    LongRoute{"GET", "/v1/adm/secrets"},
    LongRoute{"GET", "/v1/adm/scripts"},
    LongRoute{"GET", "/v1/adm/cronjobs"},
};

}  // namespace

// Whole paths are compared, so "/v1/adm/jobs/7" and "/v1/adm/jobs/" do not match "/v1/adm/jobs".
bool IsLongRequest(const Request& request) {
  return std::any_of(kLongRoutes.begin(), kLongRoutes.end(), [&](const LongRoute& route) {
    return route.method == request.method && route.path == request.path;
  });
}

// The exception is tested first, since the table would call the same request long. With maxstatus
// at Running, 1000 live jobs make it short and 1001 make it long.
bool IsLongRequestNow(const Request& request, std::int64_t live_jobs) {
  if (request.method == "GET" && request.path == "/v1/adm/jobs" && live_jobs <= kShortLiveJobList &&
      QueryInteger(request.query, "maxstatus", INT64_MAX) <= static_cast<std::int64_t>(JobStatus::Running)) {
    return false;
  }
  return IsLongRequest(request);
}

}  // namespace ombrix::api

// The request layers of the HTTPS service and the guards and handlers that belong to
// the service itself rather than to an endpoint: each factory below builds one Layer
// or Handler from its settings, and InstallGlobalLayers puts the global ones on a
// router in their fixed order.
//
// Global order, outermost first: client address, request log, security headers,
// recovery, HTTP metrics, concurrency cap, global rate limit, compression, cross-origin
// headers, static admin UI. The security headers sit right outside recovery so that
// every answer carries them, including a 429 of the global bucket, a CORS preflight
// and the 500 of recovery.
//
// Thread-safety: the layers and handlers built here may run on many threads at once;
// the token buckets, the concurrency slots and the metrics whitelist are internally
// synchronised. Build them before serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "core/config_dir.h"
#include "core/metrics.h"
#include "core/program_log.h"

namespace ombrix::api {

// The clock of the rate limits and of the request latency; tests pass a fake one.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// ---- Limits ----

// A token bucket: `rate` tokens per second, at most `capacity` tokens, full at start.
// A capacity below one never admits anything. Not synchronised: its owner locks.
class TokenBucket {
 public:
  TokenBucket(double rate, double capacity, std::chrono::steady_clock::time_point start);
  // Takes one token when there is one.
  bool Take(std::chrono::steady_clock::time_point now);
  // True when the bucket would be full at `now`: it is then indistinguishable from a
  // fresh one.
  bool Full(std::chrono::steady_clock::time_point now) const;

 private:
  double TokensAt(std::chrono::steady_clock::time_point now) const;

  double rate_;
  double capacity_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// Sizes derived from `ratelim`, the one setting of the global limits.
int ConcurrencySlots(int ratelim);              // ratelim + floor(0.15 × ratelim), at least 1
int GlobalBucketCapacity(int ratelim);          // floor(0.1 × ratelim), 0 when ratelim < 10
int PerClientBucketCapacity(double ratelimcp);  // max(1, floor(ratelimcp))

// ---- Global layers ----

// Sets ctx.client_address from ClientAddress(request, proxed) (https_client_address.h)
// when the transport has not filled it, so that the chain works on plain Context values.
Layer ResolveClientAddress(bool proxed);

// After the rest of the chain, writes one entry to `log`: status, method, path (with
// "?" and the raw query when there is one), ip, latency (milliseconds, floating point),
// user-agent and message ("Request", or the recorded error texts as "Error #01: ...\n"
// lines). Level: warn for 4xx, error for 5xx, info otherwise. Credentials never reach
// the log: the value of a query parameter whose name contains token, jwt, key, pass,
// pwd, auth, secret, session, credential or signature (any letter case, also when
// percent-escaped) is written as [REDACTED], and so is the API key in the path of
// /v1/adm/apikeys/:key.
Layer RequestLog(ProgramLog& log, SteadyNow now = std::chrono::steady_clock::now);

// X-Frame-Options "DENY" and X-XSS-Protection "1; mode=block" on the finished answer.
Layer SecurityHeaders();

// Catches any exception from the rest of the chain, writes it to standard error and
// answers 500 with an empty body and no headers.
Layer Recovery();

// Registers and updates, in `registry`, the request metrics manager_requests_total
// (code, method, handler, host, url), manager_request_duration_seconds (code, method,
// url), manager_response_size_bytes and manager_request_size_bytes. `url` and
// `handler` are the matched route pattern (empty for requests that match no route), so
// identifiers in paths never become label values. Unusual methods are counted as
// "OTHER" and hosts beyond the first kMaxHostLabels distinct ones as "other", so that
// clients cannot make the label sets grow without bound.
// Throws std::invalid_argument when the names are already taken in `registry`.
inline constexpr std::size_t kMaxHostLabels = 64;
Layer HttpMetrics(metrics::Registry& registry, SteadyNow now = std::chrono::steady_clock::now);

// At most ConcurrencySlots(ratelim) requests inside the rest of the chain at once; the
// others wait, without time-out, for a slot.
Layer ConcurrencyCap(int ratelim);

// One process-wide bucket of `ratelim` tokens per second and GlobalBucketCapacity
// tokens. Without a token: records "global rate-limit exceeded" and answers 429, empty.
Layer GlobalRateLimit(int ratelim, SteadyNow now = std::chrono::steady_clock::now);

// Gzip (default level) for clients whose Accept-Encoding contains "gzip", except for
// paths ending in .png, .gif, .jpeg or .jpg, empty bodies and bodies that already have a
// Content-Encoding. Adds Content-Encoding "gzip" and Vary "Accept-Encoding".
Layer Compression();

// Cross-origin headers for requests with an Origin header; an OPTIONS request with an
// Origin is a preflight and is answered 204 here.
Layer Cors();

// Serves files below `manage_folder` for paths under "/manage" (GET and HEAD): a file,
// or a folder's index.html; never a listing. A folder named without its trailing "/" and
// a path ending in "/index.html" are redirected (301, relative location). Paths that
// would leave the folder (by "..", an escaped "..", a NUL byte or a symbolic link whose
// target lies outside) are not served. Anything not served passes on.
Layer StaticUI(std::filesystem::path manage_folder);

// The folder the UI is served from, chosen once at start: `manage` in the configuration
// directory when that folder exists (an operator's own UI), else the UI installed with
// the program, share/ombrix/manage beside the folder that holds `program` (so
// /usr/bin/ombrix serves /usr/share/ombrix/manage). When neither exists, `manage` in
// the configuration directory.
std::filesystem::path UIFolder(const std::filesystem::path& config_root,
                               const std::filesystem::path& program);

// Everything InstallGlobalLayers needs.
struct GlobalLayerSettings {
  ProgramLog& request_log;      // the web request log
  metrics::Registry& registry;  // where the HTTP metrics are registered
  std::filesystem::path manage_folder;
  bool proxed = false;
  int ratelim = 1000;
  SteadyNow now = std::chrono::steady_clock::now;
};

// Installs the global layers above on `router`, in the order given at the top.
void InstallGlobalLayers(Router& router, const GlobalLayerSettings& settings);

// ---- Guards ----

// Passes when the configuration directory is initialised; otherwise 422
// {"message": "Software not yet initialized"}.
Layer AbortIfNotInit(ConfigDir dir);
// As above, with the marker looked up by `is_init` (the record store's, which may keep it
// in a cluster's database).
Layer AbortIfNotInit(std::function<bool()> is_init);

// The addresses allowed on GET /metrics: CIDR networks or single addresses. Loaded once
// at start-up; every request to the route reads a copy.
class MetricsWhitelist {
 public:
  // Replaces the list (entries are trimmed of blanks; empty ones dropped).
  void Load(std::vector<std::string> entries);
  std::vector<std::string> Copy() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> entries_;
};

// Guard of GET /metrics: passes when an entry of a copy of `whitelist` admits
// ctx.client_address (WhitelistAdmits of auth_ip_match.h: a network containing it, or
// the same address); otherwise, and for a client address that is not an IP address,
// 404 {"message": "Not found"}.
Layer SpecialRouteMiddleware(const MetricsWhitelist& whitelist);

// The key of a client for the per-client limiter: its client address
// (ClientAddress of https_client_address.h).
std::string PerClientKey(const Request& request, bool proxed);

// Guard of GET /login: one bucket per client key, `ratelimcp` tokens per second and
// PerClientBucketCapacity tokens. Sets the X-Rate-Limit-* headers on every request;
// without a token answers 429 "You have reached maximum request limit." as plain text.
// Buckets that have refilled completely are dropped from time to time: a new bucket for
// the same client starts just as full, so memory follows the active clients only.
Layer PerClientLimiter(double ratelimcp, bool proxed, SteadyNow now = std::chrono::steady_clock::now);

// ---- Handlers ----

// GET /: 307 to "/manage/".
Handler RedirectFromRoot();

// GET /metrics: the text exposition of `registry`. Registers there the scrape metrics
// promhttp_metric_handler_requests_total (code) and
// promhttp_metric_handler_requests_in_flight; throws std::invalid_argument when they
// are already taken.
Handler MetricsHandler(metrics::Registry& registry);

// The answer for requests that match no route: when the last segment of the raw request
// URI has no extension, the admin UI's index.html (so its client-side routes load);
// otherwise 404 "404 page not found" as plain text.
Handler NotFoundFallback(std::filesystem::path manage_folder);

}  // namespace ombrix::api

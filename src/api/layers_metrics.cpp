// HTTP request metrics, the /metrics route's whitelist guard and its exposition handler.
#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "api/auth_ip_match.h"
#include "api/layers.h"

namespace ombrix::api {
namespace {

constexpr std::string_view kSubsystem = "manager";

// Methods that get their own label value; anything else a client may send is "OTHER".
std::string MethodLabel(const std::string& method) {
  // The comparison is exact and case-sensitive, so "get" is counted as "OTHER".
  static constexpr std::array<std::string_view, 9> kKnown = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                             "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end() ? method : "OTHER";
}

// The Host header is the client's to choose: the first kMaxHostLabels distinct values
// become label values, later ones are counted together.
class HostLabels {
 public:
  std::string For(const std::string& host) {
    // Lookup and insert share one lock because requests on several threads use this set; taken
    // apart, two new hosts could both claim the last free place.
    std::lock_guard lock(mutex_);
    // A host seen before keeps its own label even when the set is full. For a new host the size is
    // tested before the insert, so the set never grows past kMaxHostLabels.
    if (seen_.count(host) || (seen_.size() < kMaxHostLabels && seen_.insert(host).second)) return host;
    return "other";
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
};

// The size of the request as it came over the wire, roughly: request line, headers,
// body.
double RequestSize(const Request& request) {
  std::size_t size = request.method.size() + request.path.size() + request.body.size();
  // The path is held without its query, so the "?" between them is added here: GET /a?b=1 without
  // headers or body gives 3 + 2 + 1 + 3 = 9. Separators, line ends and the protocol version are
  // not counted.
  if (!request.query.empty()) size += 1 + request.query.size();
  for (const auto& [name, value] : request.headers.all()) size += name.size() + value.size();
  return static_cast<double>(size);
}

struct HttpFamilies {
  // The label names are fixed here by position; the With calls in Record must list their values in
  // the same order.
  explicit HttpFamilies(metrics::Registry& registry)
      : requests(std::make_shared<metrics::CounterFamily>(
            metrics::BuildName("", kSubsystem, "requests_total"),
            "How many HTTP requests processed, partitioned by status code and HTTP method.",
            std::vector<std::string>{"code", "method", "handler", "host", "url"})),
        duration(std::make_shared<metrics::HistogramFamily>(
            metrics::BuildName("", kSubsystem, "request_duration_seconds"),
            "The HTTP request latencies in seconds.", std::vector<std::string>{"code", "method", "url"})),
        response_size(std::make_shared<metrics::SummaryFamily>(
            metrics::BuildName("", kSubsystem, "response_size_bytes"), "The HTTP response sizes in bytes.")),
        request_size(std::make_shared<metrics::SummaryFamily>(
            metrics::BuildName("", kSubsystem, "request_size_bytes"), "The HTTP request sizes in bytes.")) {
    registry.Register(requests);
    registry.Register(duration);
    registry.Register(response_size);
    registry.Register(request_size);
  }

  void Record(const Context& ctx, int status, double seconds) {
    const std::string code = std::to_string(status);
    const std::string method = MethodLabel(ctx.request.method);
    const std::string host = hosts.For(ctx.request.headers.Get("Host"));
    // The route pattern fills both "handler" and "url". Using the pattern instead of the path
    // keeps the series few: /v1/jobs/1 and /v1/jobs/2 both count under /v1/jobs/:jobid.
    requests->With({code, method, ctx.route, host, ctx.route}).Inc();
    duration->With({code, method, ctx.route}).Observe(seconds);
    response_size->With().Observe(static_cast<double>(ctx.response.body.size()));
    request_size->With().Observe(RequestSize(ctx.request));
  }

  std::shared_ptr<metrics::CounterFamily> requests;
  std::shared_ptr<metrics::HistogramFamily> duration;
  std::shared_ptr<metrics::SummaryFamily> response_size;
  std::shared_ptr<metrics::SummaryFamily> request_size;
  // Shared by all requests through this layer, so the host limit holds for the layer's whole life.
  HostLabels hosts;
};

}  // namespace

// Builds the families once, when the layer is made, and shares them between requests. Recording
// waits until next() has returned or thrown, because the route, status and body are filled in
// further inside.
Layer HttpMetrics(metrics::Registry& registry, SteadyNow now) {
  auto families = std::make_shared<HttpFamilies>(registry);
  return [families, now](Context& ctx, const Next& next) {
    const auto start = now();
    auto seconds = [&] { return std::chrono::duration<double>(now() - start).count(); };
    try {
      next();
    } catch (...) {
      // Recovery, further out, answers 500: count the request as that.
      families->Record(ctx, 500, seconds());
      // Rethrown so that the layer further out still gets to answer; this one only counts.
      throw;
    }
    families->Record(ctx, ctx.response.status, seconds());
  };
}

void MetricsWhitelist::Load(std::vector<std::string> entries) {
  std::vector<std::string> kept;
  for (std::string& entry : entries) {
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    kept.push_back(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
  }
  std::unique_lock lock(mutex_);
  entries_ = std::move(kept);
}

std::vector<std::string> MetricsWhitelist::Copy() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

// Holds the whitelist by reference, so it must outlive the layer. Each request matches against a
// fresh copy, which lets a later Load take effect without rebuilding the routes and keeps the lock
// out of the matching. A refused client gets 404 and nothing further inside runs.
Layer SpecialRouteMiddleware(const MetricsWhitelist& whitelist) {
  return [&whitelist](Context& ctx, const Next& next) {
    if (WhitelistAdmits(whitelist.Copy(), ctx.client_address)) return next();
    ctx.response.Message(404, "Not found");
  };
}

Handler MetricsHandler(metrics::Registry& registry) {
  auto scrapes = std::make_shared<metrics::CounterFamily>("promhttp_metric_handler_requests_total",
                                                          "Total number of scrapes by HTTP status code.",
                                                          std::vector<std::string>{"code"});
  auto in_flight = std::make_shared<metrics::GaugeFamily>("promhttp_metric_handler_requests_in_flight",
                                                          "Current number of scrapes being served.");
  registry.Register(scrapes);
  registry.Register(in_flight);
  for (const char* code : {"200", "500"}) scrapes->With({code});  // shown from the first scrape on
  return [&registry, scrapes, in_flight](Context& ctx) {
    metrics::Gauge& serving = in_flight->With();
    // Raised before Expose, so a scrape sees itself in flight. Both ways out below must lower it
    // again.
    serving.Inc();
    try {
      ctx.response.body = registry.Expose();
    } catch (...) {
      serving.Dec();
      scrapes->With({"500"}).Inc();
      throw;
    }
    ctx.response.status = 200;
    ctx.response.headers.Set("Content-Type", std::string(metrics::kExpositionContentType));
    serving.Dec();
    // Counted after the text was made, so a scrape's own success first shows in the next one.
    scrapes->With({"200"}).Inc();
  };
}

}  // namespace ombrix::api

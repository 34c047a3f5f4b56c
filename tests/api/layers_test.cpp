/*
 * Checks the layers around the service's endpoints: request log, metrics, compression, CORS and
 * security headers, rate limits, recovery from exceptions, route guards and the static UI. Most
 * tests send a Call through Service, which assembles a router over a temporary folder, and then
 * look at the Response, the captured log entries or the metrics as parsed by Samples. The rate
 * limiters read a FakeClock, so their buckets refill when a test advances it, whereas the init
 * guard is tested in real time. The concurrency cap has a bare router of its own, and the sizing
 * and client key helpers are called directly.
 */
#include "api/layers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace ombrix::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;

// Keeps log entries in memory for the tests. Both methods take the lock, since requests may be
// served, and so logged, on several threads at once.
class CapturingLog final : public ProgramLog {
 public:
  struct Entry {
    LogLevel level;
    OrderedJson fields;
  };
  void Write(LogLevel level, const OrderedJson& fields) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, fields});
  }
  // Returns a copy made under the lock, so a caller can walk through it while further entries are
  // being written.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A steady clock that moves only when told to.
class FakeClock {
 public:
  // The returned function shares ownership of the tick count instead of pointing at this object.
  // It sees each later Advance and stays valid even after the clock itself is gone.
  SteadyNow now() const {
    return [ticks = ticks_] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load()));
    };
  }
  void Advance(std::chrono::nanoseconds d) { *ticks_ += d.count(); }

 private:
  // Nanoseconds, held in an atomic because the limiters may read the time on several threads.
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
      std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
};

// Unpacks in pieces of 4096 bytes until zlib reports something other than Z_OK. A complete stream
// ends with Z_STREAM_END; a truncated or damaged one ends the loop with another code, which the
// check after it reports.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format alone, so a body in
  // plain zlib format would not pass for gzip.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char buffer[4096];
  // zlib declares its input pointer as non-const but does not write through it, hence the
  // const_cast.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what was left unused, so the difference is the number of bytes produced in this
    // round.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

// name{labels} -> value for every sample line of an exposition.
std::map<std::string, double> Samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with # carry help and type information, not samples.
    if (line.empty() || line[0] == '#') continue;
    // Searches from the right because label values may contain spaces themselves. The value is
    // what follows the last space.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The defaults describe a plain GET from the local machine, an address that the default metrics
// whitelist admits.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote = "127.0.0.1";
};

const std::string kIndex = "<html>admin ui</html>";
const std::string kSubIndex = "<html>sub</html>";
// Repetitive and a few kilobytes long, so gzip makes it clearly smaller and the size comparison in
// the compression test holds.
const std::string kScript = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "console.log('line " + std::to_string(i) + "');\n";
  return s;
}();
// Lies next to the UI folder, not in it. The StaticUI cases compare whole bodies, so a leak of
// this text would show.
const std::string kSecret = "outside the UI folder";

// The defaults keep most limits out of the way: a ratelim of 1000 gives a global bucket of 100
// requests. The login limit is low enough to be reached within a few calls.
struct ServiceOptions {
  bool proxed = false;
  int ratelim = 1000;
  double ratelimcp = 3;
  std::vector<std::string> whitelist = {"127.0.0.1", "::1"};
  bool initialised = true;
};

// The global layers in their order, the service's guards and handlers, and stand-in
// endpoints, over a configuration directory with a small UI in `manage`.
class Service {
 public:
  explicit Service(ServiceOptions options = {}) {
    WriteUI();
    // An empty marker is enough, as the guard goes by the file's presence. Leaving it out gives a
    // service that is not yet initialised.
    if (options.initialised) dir_.Write("cfg/init", "");
    whitelist_.Load(options.whitelist);
    InstallGlobalLayers(router_, {.request_log = log_,
                                  .registry = registry_,
                                  .manage_folder = dir_.path() / "manage",
                                  .proxed = options.proxed,
                                  .ratelim = options.ratelim,
                                  .now = clock_.now()});
    const ConfigDir config{dir_.path()};
    router_.Add("GET", "/", {}, RedirectFromRoot());
    router_.Add("GET", "/metrics", {AbortIfNotInit(config), SpecialRouteMiddleware(whitelist_)},
                MetricsHandler(registry_));
    router_.Add("GET", "/login",
                {AbortIfNotInit(config), PerClientLimiter(options.ratelimcp, options.proxed, clock_.now())},
                [](Context& ctx) {
                  ctx.response.Json(200, {{"token", "t"}});
                });
    router_.Add("GET", "/init", {}, [](Context& ctx) { ctx.response.Json(200, {{"initialized", true}}); });
    router_.Add("GET", "/v1/adm/info", {AbortIfNotInit(config)},
                [](Context& ctx) { ctx.response.Json(200, {}); });
    // A hundred similar entries make a JSON body that is worth compressing.
    router_.Add("GET", "/v1/adm/jobs", {}, [](Context& ctx) {
      OrderedJson jobs = OrderedJson::array();
      for (int i = 0; i < 100; ++i)
        jobs.push_back({{"JobID", "job-" + std::to_string(i)}, {"Status", "Running"}});
      ctx.response.Json(200, jobs);
    });
    router_.Add("GET", "/v1/adm/jobs/:jobid", {}, [](Context& ctx) {
      ctx.response.Json(200, {{"id", ctx.Param("jobid")}});
    });
    // Exists for the log test: the key is part of the path here, so the log has to hide a path
    // segment and not just a query value.
    router_.Add("GET", "/v1/adm/apikeys/:key", {}, [](Context& ctx) { ctx.response.Json(200, {}); });
    // Records two errors on the context, from which the request log builds its numbered message.
    router_.Add("POST", "/v1/adm/jobs", {}, [](Context& ctx) {
      ctx.errors.push_back("first");
      ctx.errors.push_back("second");
      ctx.response.Message(400, "bad job");
    });
    // Writes a complete 200 answer before it throws, so the recovery test can see that this answer
    // is thrown away.
    router_.Add("GET", "/boom", {}, [](Context& ctx) -> void {
      ctx.response.Json(200, {{"partial", true}});
      throw std::runtime_error("handler exploded");
    });
    router_.NotFound(NotFoundFallback(dir_.path() / "manage"));
  }

  // Passes the path on as given, so percent escapes reach the router undecoded. The port is fixed
  // at 5000, which shows up again in the login limiter's Remote-Addr header.
  Response Serve(const Call& call) {
    Request request;
    request.method = call.method;
    request.path = call.path;
    request.query = call.query;
    request.remote_address = call.remote;
    request.remote_port = "5000";
    for (const auto& [name, value] : call.headers) request.headers.Add(name, value);
    Response response;
    Context ctx{request, response};
    router_.Serve(ctx);
    return response;
  }
  Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve({.path = path, .headers = std::move(headers)});
  }

  const CapturingLog& log() const { return log_; }
  const metrics::Registry& registry() const { return registry_; }
  FakeClock& clock() { return clock_; }
  const fs::path& folder() const { return dir_.path(); }

 private:
  void WriteUI() {
    dir_.Write("manage/index.html", kIndex);
    dir_.Write("manage/sub/index.html", kSubIndex);
    dir_.Write("manage/app.js", kScript);
    // 2000 equal bytes would shrink a lot under gzip, so if this file is sent as it is, the reason
    // is its type and not its size.
    dir_.Write("manage/logo.png", std::string(2000, 'p'));
    dir_.Write("manage/fonts/a.woff2", "w");
    dir_.Write("manage/notes.xyz", "x");
    dir_.Write("secret.txt", kSecret);
    fs::create_directories(dir_.path() / "manage" / "empty");
    // Link targets are resolved from the folder that holds the link. alias.js stays inside manage
    // and must be served, while leak.txt and up lead out of it and must not be.
    fs::create_symlink("app.js", dir_.path() / "manage" / "alias.js");
    fs::create_symlink("../secret.txt", dir_.path() / "manage" / "leak.txt");
    fs::create_symlink("..", dir_.path() / "manage" / "up");
  }

  // The router comes last, so it is destroyed first, while the log, registry, whitelist and clock
  // that its layers were given still exist.
  TempDir dir_;
  CapturingLog log_;
  metrics::Registry registry_;
  MetricsWhitelist whitelist_;
  FakeClock clock_;
  Router router_;
};

TEST(RequestLog, WritesOneEntryWithFieldsInOrderAndLevelByStatus) {
  struct Case {
    Call call;
    int status;
    LogLevel level;
    std::string path_field;
    std::string message;
  };
  // Parameter names are matched regardless of case and after percent-decoding, yet logged as the
  // client wrote them: Access%5Ftoken keeps its spelling and loses its value. An empty value, as
  // in jwt=, is replaced too, while a bare token without an equals sign has none to hide and
  // stays.
  const Case cases[] = {
      {{.path = "/v1/adm/jobs/7", .query = "a=1&b"}, 200, LogLevel::Info, "/v1/adm/jobs/7?a=1&b", "Request"},
      {{.path = "/"}, 307, LogLevel::Info, "/", "Request"},
      {{.path = "/nothing/x.js"}, 404, LogLevel::Warn, "/nothing/x.js", "Request"},
      {{.method = "POST", .path = "/v1/adm/jobs"},
       400,
       LogLevel::Warn,
       "/v1/adm/jobs",
       "Error #01: first\nError #02: second\n"},
      {{.path = "/boom"}, 500, LogLevel::Error, "/boom", "Request"},
      // Credentials in the query or in an API key's path never reach the log.
      {{.path = "/v1/adm/jobs/7", .query = "access_token=eyJ.eyJ.sig&n=1"},
       200,
       LogLevel::Info,
       "/v1/adm/jobs/7?access_token=[REDACTED]&n=1",
       "Request"},
      {{.path = "/v1/adm/jobs/7",
        .query = "a=1&Access%5Ftoken=t&X-API-Key=k&pass=p&client_secret=s&token&jwt="},
       200,
       LogLevel::Info,
       "/v1/adm/jobs/"
       "7?a=1&Access%5Ftoken=[REDACTED]&X-API-Key=[REDACTED]&pass=[REDACTED]&client_secret=[REDACTED]"
       "&token&jwt=[REDACTED]",
       "Request"},
      {{.path = "/nothing/x.js", .query = "PASSWORD=hunter2&page=2"},
       404,
       LogLevel::Warn,
       "/nothing/x.js?PASSWORD=[REDACTED]&page=2",
       "Request"},
      {{.path = "/v1/adm/apikeys/key0123456789abcdefghijklmnopqrstuvwxyz", .query = "key=k"},
       200,
       LogLevel::Info,
       "/v1/adm/apikeys/[REDACTED]?key=[REDACTED]",
       "Request"},
  };
  ::testing::internal::CaptureStderr();
  // A fresh service per case means that the log must hold exactly one entry. Stderr is captured
  // around the loop because the exception from /boom is printed there.
  for (const Case& c : cases) {
    Service service;
    Call call = c.call;
    call.headers.emplace_back("User-Agent", "probe/1.0");
    call.remote = "10.0.0.9";
    EXPECT_EQ(service.Serve(call).status, c.status) << c.path_field;
    const auto entries = service.log().entries();
    ASSERT_EQ(entries.size(), 1u) << c.path_field;
    const OrderedJson& f = entries[0].fields;
    std::vector<std::string> keys;
    // OrderedJson keeps the order of insertion, so the list of keys shows the order in which the
    // fields are written.
    for (const auto& item : f.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "method", "path", "ip", "latency", "user-agent",
                                              "message"}));
    EXPECT_EQ(entries[0].level, c.level) << c.path_field;
    EXPECT_EQ(f["status"], c.status);
    EXPECT_EQ(f["method"], c.call.method);
    EXPECT_EQ(f["path"], c.path_field);
    EXPECT_EQ(f["ip"], "10.0.0.9");
    // Just the type is checked, since the time a request takes differs from run to run.
    EXPECT_TRUE(f["latency"].is_number_float());
    EXPECT_EQ(f["user-agent"], "probe/1.0");
    EXPECT_EQ(f["message"], c.message);
  }
  ::testing::internal::GetCapturedStderr();
}

// A request refused by the global bucket must still pass through the log, the metrics and the
// security headers, so those layers have to lie outside the limiter. Moving the limiter outward
// would make refusals invisible.
TEST(LayerOrder, GlobalBucketRefusalIsLoggedCountedAndCarriesSecurityHeaders) {
  Service service({.ratelim = 9});  // a bucket of capacity 0: everything is refused
  for (const std::string path : {"/v1/adm/jobs", "/manage/app.js", "/"}) {
    Response r = service.Get(path, {{"Accept-Encoding", "gzip"}, {"Origin", "https://ui.example"}});
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.headers.Get("X-XSS-Protection"), "1; mode=block") << path;
    EXPECT_FALSE(r.headers.Has("Content-Encoding")) << path;
  }
  const auto entries = service.log().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  // The refusal names its reason through the context's error list, so it appears in the log while
  // the client gets an empty body.
  EXPECT_EQ(entries[0].fields["message"], "Error #01: global rate-limit exceeded\n");
  // Refused before routing, so without a route pattern.
  EXPECT_EQ(
      Samples(service.registry()
                  .Expose())[R"(manager_requests_total{code="429",method="GET",handler="",host="",url=""})"],
      3);
}

TEST(LayerOrder, RecoveryAnswers500WithoutTheHandlersPartialAnswerAndServiceGoesOn) {
  Service service;
  ::testing::internal::CaptureStderr();
  Response r = service.Get("/boom", {{"Origin", "https://ui.example"}});
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The JSON type set by the handler has to go along with its body. Headers set by the layers,
  // such as the one checked next, must survive.
  EXPECT_FALSE(r.headers.Has("Content-Type"));
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_NE(stderr_text.find("handler exploded"), std::string::npos);
  // The exception came after routing, so this request is counted under its route, unlike one
  // refused by the global bucket.
  EXPECT_EQ(Samples(service.registry().Expose())
                [R"(manager_requests_total{code="500",method="GET",handler="/boom",host="",url="/boom"})"],
            1);
  // An exception in one request must not stop the service from answering the next.
  EXPECT_EQ(service.Get("/init").status, 200);
}

// Metrics labels must not grow with what clients send, because each new combination is one more
// series to keep. Paths are therefore counted by route pattern, unknown methods as OTHER, and
// hosts beyond a fixed number as other.
TEST(HttpMetrics, LabelsByRoutePatternAndBoundsClientChosenLabels) {
  Service service;
  for (const std::string id : {"1", "2", "3"}) service.Get("/v1/adm/jobs/" + id, {{"Host", "h.example"}});
  service.Serve({.method = "BREW", .path = "/pot.tea"});
  // With two host labels already taken, the first kMaxHostLabels - 2 of these hosts get a label of
  // their own. The remaining 7 of the kMaxHostLabels + 5 share the label other.
  for (std::size_t i = 0; i < kMaxHostLabels + 5; ++i)
    service.Get("/init", {{"Host", "host" + std::to_string(i)}});

  auto samples = Samples(service.registry().Expose());
  const std::string pattern = "/v1/adm/jobs/:jobid";
  EXPECT_EQ(samples["manager_requests_total{code=\"200\",method=\"GET\",handler=\"" + pattern +
                    "\",host=\"h.example\",url=\"" + pattern + "\"}"],
            3);
  EXPECT_EQ(
      samples["manager_request_duration_seconds_count{code=\"200\",method=\"GET\",url=\"" + pattern + "\"}"],
      3);
  EXPECT_EQ(samples[R"(manager_requests_total{code="404",method="OTHER",handler="",host="",url=""})"], 1);
  // "h.example" and the empty Host of the BREW request took two of the host labels.
  EXPECT_EQ(
      samples[R"(manager_requests_total{code="200",method="GET",handler="/init",host="other",url="/init"})"],
      7);
  // Three job requests, one BREW and the host requests. The size histograms carry no labels, so
  // one count covers them all.
  const double requests = 3 + 1 + kMaxHostLabels + 5;
  EXPECT_EQ(samples["manager_response_size_bytes_count"], requests);
  EXPECT_EQ(samples["manager_request_size_bytes_count"], requests);
  for (const auto& [name, value] : samples) EXPECT_EQ(name.find("/v1/adm/jobs/1"), std::string::npos) << name;
}

// The answer without the header, from the same service, serves as the reference: gzip may change
// the encoding but not the status or, once unpacked, the content.
TEST(Compression, GzipsByAcceptEncodingAndPath) {
  struct Case {
    std::string path;
    std::string accept;
    bool gzipped;
  };
  // A gzip entry counts even when it is not the first choice and carries a weight. Images are left
  // alone although the client accepts gzip, and an empty body is not wrapped.
  const Case cases[] = {
      {"/v1/adm/jobs", "deflate, gzip;q=0.8", true}, {"/v1/adm/jobs", "", false},
      {"/v1/adm/jobs", "br, deflate", false},        {"/manage/app.js", "gzip", true},
      {"/manage/logo.png", "gzip", false},           {"/", "gzip", false},  // a redirect without a body
  };
  Service service;
  for (const Case& c : cases) {
    const Response plain = service.Get(c.path);
    const Response r = service.Get(c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, plain.status) << c.path;
    if (c.gzipped) {
      EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip") << c.path;
      // Tells caches that the answer depends on this request header, so a gzipped copy is not
      // handed to a client that cannot read it.
      EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding") << c.path;
      EXPECT_LT(r.body.size(), plain.body.size()) << c.path;
      EXPECT_EQ(Gunzip(r.body), plain.body) << c.path;
    } else {
      EXPECT_FALSE(r.headers.Has("Content-Encoding")) << c.path << " " << c.accept;
      EXPECT_EQ(r.body, plain.body) << c.path;
    }
  }
}

TEST(Cors, PreflightIsAnsweredBeforeGuardsAndOtherRequestsGetTheHeaders) {
  // Not initialised on purpose: if a preflight reached the guards, /login would answer 422 instead
  // of 204. The path without a route shows that the answer comes before routing as well.
  Service service({.initialised = false});
  for (const std::string path : {"/login", "/v1/adm/jobs/9", "/no/such/route.js"}) {
    Response r = service.Serve(
        {.method = "OPTIONS",
         .path = path,
         .headers = {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "OPTIONS,HEAD,GET,POST,PUT,PATCH,DELETE");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Origin,Authorization,Content-Type,Share-Id");
    EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "43200");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_FALSE(r.headers.Has("X-Rate-Limit-Limit")) << "the login limiter must not see a preflight";
  }
  Response with_origin = service.Get("/init", {{"Origin", "https://ui.example"}});
  EXPECT_EQ(with_origin.status, 200);
  EXPECT_EQ(with_origin.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(with_origin.headers.Get("Access-Control-Expose-Headers"), "Content-Length");
  // The age tells a browser how long it may keep a preflight's result, so it has no place on an
  // ordinary answer.
  EXPECT_FALSE(with_origin.headers.Has("Access-Control-Max-Age"));

  Response without_origin = service.Get("/init");
  // Without an Origin header the request is not a cross-origin one, and none of the CORS headers
  // may be added.
  for (const auto& [name, value] : without_origin.headers.all()) {
    EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
  }
}

TEST(SecurityHeaders, OnEveryAnswerWithoutTransportPolicies) {
  Service service;
  for (const std::string path : {"/init", "/manage/app.js", "/", "/no/such.js"}) {
    Response r = service.Get(path);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.headers.Get("X-XSS-Protection"), "1; mode=block") << path;
    // This header would make browsers insist on HTTPS for the host from then on, so the layer must
    // not send it.
    EXPECT_FALSE(r.headers.Has("Strict-Transport-Security")) << path;
  }
}

// Walks through what the UI folder answers: redirects to the canonical address, files with their
// type, the UI's index for its client-side routes, and a plain 404 for the rest. Paths and links
// that lead out of the folder end in that same 404.
TEST(StaticUI, ServesFilesFoldersAndFallbackButNeverLeavesTheFolder) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    int status;
    // Holds the expected Location for the statuses 301 and 307, and the exact body for the others.
    std::string body_or_location;
    std::string content_type;
  };
  const std::string html = "text/html";
  const std::string text = "text/plain; charset=utf-8";
  const std::string not_found = "404 page not found";
  // A dot after the last slash or backslash marks a request for an asset, which must not get the
  // index when it is missing. The query takes part in this: jobs?next=a.b counts as an asset and
  // gives 404, while v1.2\page has its dot before the last separator and loads the UI.
  const Case cases[] = {
      {"GET", "/", "", 307, "/manage/", ""},
      {"GET", "/manage/", "", 200, kIndex, html},
      {"GET", "/manage", "", 301, "./manage/", ""},
      {"GET", "/manage/sub", "x=1", 301, "./sub/?x=1", ""},
      {"GET", "/manage/sub/", "", 200, kSubIndex, html},
      {"GET", "/manage/index.html", "", 301, "./", ""},
      {"GET", "/manage/sub/index.html", "", 301, "./", ""},
      {"GET", "/manage/app.js", "", 200, kScript, "application/javascript"},
      {"GET", "/manage/alias.js", "", 200, kScript, "application/javascript"},
      {"GET", "/manage/%61pp.js", "", 200, kScript, "application/javascript"},
      {"GET", "/manage/fonts/a.woff2", "", 200, "w", "font/woff2"},
      {"GET", "/manage/notes.xyz", "", 200, "x", "application/octet-stream"},
      // Client-side routes of the UI load the UI; missing assets do not.
      {"GET", "/manage/jobs/123", "", 200, kIndex, html},
      {"DELETE", "/manage/jobs/123", "", 200, kIndex, html},
      {"GET", "/manage/v1.2\\page", "", 200, kIndex, html},
      {"GET", "/manage/missing.js", "", 404, not_found, text},
      {"GET", "/manage/jobs", "next=a.b", 404, not_found, text},
      {"POST", "/manage/app.js", "", 404, not_found, text},
      {"GET", "/managex/app.js", "", 404, not_found, text},
      // A folder without index.html is never listed.
      {"GET", "/manage/empty/", "", 200, kIndex, html},
      // Ways out of the folder.
      {"GET", "/manage/../secret.txt", "", 404, not_found, text},
      {"GET", "/manage/%2e%2e/secret.txt", "", 404, not_found, text},
      {"GET", "/manage/..%2Fsecret.txt", "", 404, not_found, text},
      {"GET", "/manage/sub/%2E%2E/%2E%2E/secret.txt", "", 404, not_found, text},
      {"GET", "/manage/leak.txt", "", 404, not_found, text},
      {"GET", "/manage/up/secret.txt", "", 404, not_found, text},
      {"GET", "/manage/app.js%00.txt", "", 404, not_found, text},
  };
  // One service for the whole table is enough: its clock stands still, but the cases stay well
  // below the 100 requests that its bucket holds.
  Service service;
  for (const Case& c : cases) {
    const Response r = service.Serve({.method = c.method, .path = c.path, .query = c.query});
    const std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what;
    if (r.status == 301 || r.status == 307) {
      EXPECT_EQ(r.headers.Get("Location"), c.body_or_location) << what;
      EXPECT_EQ(r.body, "") << what;
    } else {
      EXPECT_EQ(r.body, c.body_or_location) << what;
      EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << what;
    }
  }
}

// A client that is not on the whitelist gets the 404 of an unknown resource and not a 403, so the
// answer does not reveal that metrics exist.
TEST(MetricsRoute, AdmitsWhitelistedClientsOnly) {
  struct Case {
    std::vector<std::string> whitelist;
    std::string remote;
    std::string forwarded_for;
    bool proxed;
    bool admitted;
  };
  const std::vector<std::string> defaults = {"127.0.0.1", "::1"};
  // An IPv4 address written in its IPv6-mapped form still matches an IPv4 range, and spaces around
  // a whitelist entry are ignored. With proxed set, the forwarded address replaces the
  // connection's in both directions: it can admit a client, and it can shut one out although the
  // proxy itself is listed.
  const Case cases[] = {
      {defaults, "127.0.0.1", "", false, true},
      {defaults, "::1", "", false, true},
      {defaults, "10.1.2.3", "", false, false},
      {defaults, "not-an-address", "", false, false},
      {{"10.0.0.0/8"}, "10.1.2.3", "", false, true},
      {{"10.0.0.0/8"}, "11.1.2.3", "", false, false},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", "", false, true},
      {{"2001:db8::/32"}, "2001:db8::5", "", false, true},
      {{" 192.168.7.7 "}, "192.168.7.7", "", false, true},
      // Without proxed, a forwarding header does not change who the client is.
      {defaults, "10.9.9.9", "127.0.0.1", false, false},
      {defaults, "10.9.9.9", "127.0.0.1", true, true},
      {defaults, "127.0.0.1", "10.9.9.9", true, false},
  };
  for (const Case& c : cases) {
    Service service({.proxed = c.proxed, .whitelist = c.whitelist});
    service.Get("/init");  // something for the HTTP metrics to show
    Call call{.path = "/metrics", .remote = c.remote};
    if (!c.forwarded_for.empty()) call.headers.emplace_back("X-Forwarded-For", c.forwarded_for);
    const Response r = service.Serve(call);
    const std::string what = c.remote + " via '" + c.forwarded_for + "'";
    if (c.admitted) {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.headers.Get("Content-Type"), metrics::kExpositionContentType);
      const auto samples = Samples(r.body);
      // The samples are in a map, so a count of 1 means present. The scrape counter must be there
      // from the first scrape on.
      EXPECT_EQ(samples.count(R"(promhttp_metric_handler_requests_total{code="200"})"), 1u) << what;
      EXPECT_EQ(samples.count(
                    R"(manager_requests_total{code="200",method="GET",handler="/init",host="",url="/init"})"),
                1u)
          << what;
    } else {
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body, R"({"message":"Not found"})") << what;
    }
  }
}

// Runs the same routes before and after initialisation. /init has to answer in both states, since
// a service that is not set up would otherwise have no way to become so.
TEST(InitGuard, RefusesGuardedRoutesUntilInitialised) {
  struct Case {
    std::string path;
    int before;
  };
  const Case cases[] = {{"/v1/adm/info", 422}, {"/metrics", 422}, {"/login", 422}, {"/init", 200}};
  for (bool initialised : {false, true}) {
    Service service({.initialised = initialised});
    for (const Case& c : cases) {
      const Response r = service.Get(c.path);
      EXPECT_EQ(r.status, initialised ? 200 : c.before) << c.path;
      if (r.status == 422) {
        EXPECT_EQ(r.body, R"({"message":"Software not yet initialized"})");
        EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
      }
    }
  }
}

// The guard trusts a found marker for a second instead of looking it up per request; a
// missing one is looked up every time, so POST /init opens the routes at once.
TEST(InitGuard, OpensAtOnceAndNoticesARemovedMarkerWithinSeconds) {
  Service service({.initialised = false});
  EXPECT_EQ(service.Get("/v1/adm/info").status, 422);
  // The uninitialised service has not written a marker, so its folder is created here.
  fs::create_directories(service.folder() / "cfg");
  std::ofstream(service.folder() / "cfg" / "init") << "";
  EXPECT_EQ(service.Get("/v1/adm/info").status, 200);
  fs::remove(service.folder() / "cfg" / "init");
  int status = 200;
  // Uses real time because the guard is not given the fake clock. The limit of five seconds leaves
  // ample room beyond the one second for which a found marker is trusted.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       status == 200 && std::chrono::steady_clock::now() < until;) {
    // Each poll takes a token from the global bucket, which holds 100 and does not refill under
    // the frozen clock. At 50 ms, one second costs about 20 of them; much shorter pauses could run
    // into 429 instead of 422.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = service.Get("/v1/adm/info").status;
  }
  EXPECT_EQ(status, 422);
}

TEST(LoginLimiter, ThrottlesEachClientAndAlwaysSendsItsHeaders) {
  Service service;
  // The same forwarded address goes with each call. As proxed is off, it is just echoed in a
  // header, and clients are told apart by their connection's address.
  auto login = [&](const std::string& remote) {
    return service.Serve(
        {.path = "/login", .headers = {{"X-Forwarded-For", "203.0.113.1"}}, .remote = remote});
  };
  std::vector<int> statuses;
  // The clock stands still during these calls, so three tokens serve three of them and the fourth
  // is refused. The limit headers are expected on the refusal too.
  for (int i = 0; i < 4; ++i) {
    const Response r = login("192.0.2.10");
    statuses.push_back(r.status);
    EXPECT_EQ(r.headers.Get("X-Rate-Limit-Limit"), "3.00");
    EXPECT_EQ(r.headers.Get("X-Rate-Limit-Duration"), "1");
    EXPECT_EQ(r.headers.Get("X-Rate-Limit-Request-Forwarded-For"), "203.0.113.1");
    EXPECT_EQ(r.headers.Get("X-Rate-Limit-Request-Remote-Addr"), "192.0.2.10:5000");
    if (r.status == 429) {
      EXPECT_EQ(r.body, "You have reached maximum request limit.");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429}));
  // Another client has a bucket of its own, untouched by the refusal before. Its IPv6 address is
  // put in brackets when the port is appended.
  EXPECT_EQ(login("2001:db8::7").status, 200);
  EXPECT_EQ(login("2001:db8::7").headers.Get("X-Rate-Limit-Request-Remote-Addr"), "[2001:db8::7]:5000");

  // 0.334 seconds at 3 per second make 1.002 tokens, so exactly one more login goes through. At
  // 333 ms it would be 0.999 and still refused.
  service.clock().Advance(milliseconds(334));  // one token at 3 per second
  EXPECT_EQ(login("192.0.2.10").status, 200);
  EXPECT_EQ(login("192.0.2.10").status, 429);
  // Only /login is throttled per client.
  const Response other = service.Get("/v1/adm/info");
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.Has("X-Rate-Limit-Limit"));
}

TEST(LoginLimiter, BehindAProxyKeysClientsByTheLastForwardedEntry) {
  // 1.5 rounds down to a bucket of one, so a second call from the same client is refused at once.
  // This makes each pair of calls show whether they were taken for one client or for two.
  Service service({.proxed = true, .ratelimcp = 1.5});  // a bucket of one token
  auto login = [&](std::vector<std::pair<std::string, std::string>> headers) {
    return service.Serve({.path = "/login", .headers = std::move(headers), .remote = "10.0.0.1"});
  };
  EXPECT_EQ(login({{"X-Forwarded-For", "1.1.1.1, 198.51.100.4"}}).headers.Get("X-Rate-Limit-Limit"), "1.50");
  // The first entry is the client's to choose; the last one is the proxy's.
  EXPECT_EQ(login({{"X-Forwarded-For", "2.2.2.2, 198.51.100.4 "}}).status, 429);
  EXPECT_EQ(login({{"X-Forwarded-For", "1.1.1.1, 198.51.100.5"}}).status, 200);
  // Without X-Forwarded-For, the X-Real-IP header names the client, again with one bucket per
  // address.
  EXPECT_EQ(login({{"X-Real-IP", "198.51.100.6"}}).status, 200);
  EXPECT_EQ(login({{"X-Real-IP", "198.51.100.6"}}).status, 429);
  EXPECT_EQ(login({}).status, 200);  // the connection's address
  EXPECT_EQ(login({}).status, 429);
}

TEST(PerClientKey, FollowsProxedSetting) {
  struct Case {
    bool proxed;
    std::string forwarded_for;
    std::string real_ip;
    std::string key;
  };
  // Behind a proxy the order is: last forwarded entry, X-Real-IP, connection address, with spaces
  // trimmed. If the last forwarded entry is empty, as after a trailing comma, the earlier entries
  // are not tried, and X-Real-IP decides.
  const Case cases[] = {
      {false, "1.1.1.1", "2.2.2.2", "10.0.0.1"},
      {true, "1.1.1.1 , 3.3.3.3 ", "2.2.2.2", "3.3.3.3"},
      {true, "1.1.1.1, ", "2.2.2.2", "2.2.2.2"},
      {true, "", " 2.2.2.2 ", "2.2.2.2"},
      {true, "", "", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    Request request;
    request.remote_address = "10.0.0.1";
    if (!c.forwarded_for.empty()) request.headers.Add("X-Forwarded-For", c.forwarded_for);
    if (!c.real_ip.empty()) request.headers.Add("X-Real-IP", c.real_ip);
    EXPECT_EQ(PerClientKey(request, c.proxed), c.key) << c.forwarded_for << " / " << c.real_ip;
  }
}

// Each step moves the clock first and then sends one request, so advance_ms is the time since the
// step before.
TEST(GlobalRateLimit, AdmitsBurstThenRefillsAtTheConfiguredRate) {
  struct Step {
    int advance_ms;
    int status;
  };
  struct Case {
    int ratelim;
    std::vector<Step> steps;
  };
  // A ratelim of 20 gives a bucket of 2 and one token per 50 ms: 40 ms after the burst is too
  // early, 11 ms later it is enough. A whole second refills just the 2 that fit, not 20. With 9
  // the bucket holds nothing, so waiting does not help. With 10, a token takes 100 ms, which falls
  // between 98 and 101.
  const Case cases[] = {
      {20, {{0, 200}, {0, 200}, {0, 429}, {40, 429}, {11, 200}, {0, 429}, {1000, 200}, {0, 200}, {0, 429}}},
      {9, {{0, 429}, {1000, 429}, {60000, 429}}},
      {10, {{0, 200}, {0, 429}, {98, 429}, {3, 200}}},
  };
  for (const Case& c : cases) {
    Service service({.ratelim = c.ratelim});
    std::vector<int> expected, got;
    for (const Step& step : c.steps) {
      service.clock().Advance(milliseconds(step.advance_ms));
      expected.push_back(step.status);
      got.push_back(service.Get("/init").status);
    }
    EXPECT_EQ(got, expected) << "ratelim " << c.ratelim;
  }
}

// Four threads send 240 requests for 100 tokens. A bucket that read and reduced its count in
// separate steps could give one token to two threads and admit more than 100.
TEST(GlobalRateLimit, HandsOutEachTokenOnceAcrossThreads) {
  Service service;  // capacity 100, clock frozen
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) admitted += service.Get("/init").status == 200;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 100);
}

TEST(Limits, SizesFollowTheSettings) {
  struct Case {
    int ratelim;
    int slots;
    int capacity;
  };
  // The slots are 1.15 times the ratelim, rounded down but at least 1: 9 gives 10.35 and so 10.
  // The capacity is a tenth, rounded down and not below 0, so a ratelim under 10 admits nothing
  // even though a slot remains.
  const Case cases[] = {{1000, 1150, 100}, {20, 23, 2}, {9, 10, 0}, {10, 11, 1}, {0, 1, 0}, {-5, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConcurrencySlots(c.ratelim), c.slots) << c.ratelim;
    EXPECT_EQ(GlobalBucketCapacity(c.ratelim), c.capacity) << c.ratelim;
  }
  EXPECT_EQ(PerClientBucketCapacity(3), 3);
  // Rounded down as well, but not below one: an empty bucket per client would lock each client out
  // of the login for good.
  EXPECT_EQ(PerClientBucketCapacity(2.9), 2);
  EXPECT_EQ(PerClientBucketCapacity(0.5), 1);
  EXPECT_EQ(PerClientBucketCapacity(0), 1);
}

// Requests beyond the slots wait until one leaves; none is lost.
TEST(ConcurrencyCap, KeepsAtMostItsSlotsInsideAndLetsTheRestWait) {
  const int ratelim = 20;
  const int slots = ConcurrencySlots(ratelim);
  // Twice the slots, 46 callers for 23 places, so as many must wait as can be inside.
  const int callers = 2 * slots;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0, inside = 0, most_inside = 0, done = 0;
  bool released = false;

  Router router;
  // Sits in front of the cap and counts callers before they may have to wait. Without it the test
  // could not know that the surplus callers have arrived at all.
  router.Use([&](Context&, const Next& next) {
    {
      std::lock_guard lock(mutex);
      ++arrived;
    }
    changed.notify_all();
    next();
  });
  router.Use(ConcurrencyCap(ratelim));
  // Keeps each admitted request inside until the test lets go, so the places fill up. The wait
  // gives up the mutex, which lets the other requests come in and be counted.
  router.Add("GET", "/work", {}, [&](Context& ctx) {
    std::unique_lock lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --inside;
    ctx.response.Empty(204);
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      Request request;
      request.method = "GET";
      request.path = "/work";
      Response response;
      Context ctx{request, response};
      router.Serve(ctx);
      std::lock_guard lock(mutex);
      done += response.status == 204;
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits for the moment when all callers have arrived and the slots are full. If the cap let in
    // fewer than its slots, this would not return, so such an error shows as a hang.
    changed.wait(lock, [&] { return arrived == callers && inside == slots; });
    EXPECT_EQ(most_inside, slots);
    // Set while holding the mutex, so a handler that is just about to wait cannot miss the change.
    released = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();
  // Checked again after the join, because a surplus request could have slipped in after the first
  // check. With the threads ended, the counters can be read without the lock.
  EXPECT_EQ(most_inside, slots);
  // Those who had to wait are answered with 204 like the others, so the cap delays requests but
  // does not refuse them.
  EXPECT_EQ(done, callers);
}

}  // namespace
}  // namespace ombrix::api

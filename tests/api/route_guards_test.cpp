// Every route of the service's route table against every kind of credential, over TLS.
//
// The table is walked as InstallRoutes builds it, so a route added later is checked too:
// the class of guard each route must have follows from its path (/v1/adm: an
// administrator token; /v1/jobs: an API key whose whitelist admits the caller), and a
// route that fits no class fails the test until someone decides what guards it needs.
// The same walk holds the table against the OpenAPI document (src/api/openapi.json):
// every route is documented with the security scheme of its guard class, and every
// status a route answers here is one the document lists for it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/auth_tokens.h"
#include "api/https_test_support.h"
#include "api/long_requests.h"
#include "api/routes.h"
#include "core/program_log.h"
#include "library/library.h"
#include "service/cron_jobs.h"

namespace ombrix::api {
namespace {

using namespace testing;

const std::string kSecret = "token-signing secret of the service under test";
const std::string kKeyOfListedCaller = "listed0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kKeyOfUnlistedCaller = "unlisted0123456789abcdefghijklmnopqrstuvwxyz";

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a route must demand of its caller.
enum class Guard {
  kNone,           // open to anyone: /, /init
  kLoopback,       // GET /metrics: the metrics whitelist, which holds 127.0.0.1 here
  kBasicPassword,  // GET /login: a user name and password, which no credential below is
  kAdminToken,     // /v1/adm/... and GET /logout: a valid, unrevoked administrator token
  kListedApiKey,   // /v1/jobs...: an API key whose whitelist admits the caller
};

Guard ExpectedGuard(const std::string& method, const std::string& pattern) {
  const std::string route = method + " " + pattern;
  if (route == "GET /" || route == "GET /init" || route == "POST /init" || route == "GET /openapi.json")
    return Guard::kNone;
  if (route == "GET /metrics") return Guard::kLoopback;
  if (route == "GET /login") return Guard::kBasicPassword;
  if (route == "GET /logout" || pattern.starts_with("/v1/adm/")) return Guard::kAdminToken;
  if (pattern == "/v1/jobs" || pattern.starts_with("/v1/jobs/")) return Guard::kListedApiKey;
  ADD_FAILURE() << route << " fits no guard class of this test: decide which guards it needs";
  return Guard::kAdminToken;
}

enum class Credential { kNone, kWrong, kExpired, kRevoked, kOtherProcess, kAdmin, kListedKey, kUnlistedKey };

const std::map<Credential, const char*> kCredentialNames = {
    {Credential::kNone, "no credential"},
    {Credential::kWrong, "wrong token and key"},
    {Credential::kExpired, "expired token"},
    {Credential::kRevoked, "revoked token"},
    {Credential::kOtherProcess, "token of another process"},
    {Credential::kAdmin, "administrator token"},
    {Credential::kListedKey, "API key from a listed address"},
    {Credential::kUnlistedKey, "API key from an unlisted address"},
};

bool Admits(Guard guard, Credential credential) {
  switch (guard) {
    case Guard::kNone:
    case Guard::kLoopback:
      return true;
    case Guard::kBasicPassword:
      return false;
    case Guard::kAdminToken:
      return credential == Credential::kAdmin;
    case Guard::kListedApiKey:
      return credential == Credential::kListedKey;
  }
  return false;
}

bool HasMessage(const std::string& body, const std::string& message) {
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_object() && parsed.value("message", "") == message;
}

// Whether the answer is a refusal by the route's guard rather than the handler's own
// answer (which may well be 400 or 404 for the made-up parameters of this test).
bool Refused(Guard guard, long status, const std::string& body) {
  switch (guard) {
    case Guard::kNone:
    case Guard::kLoopback:
      return status == 401 || status == 403 || (guard == Guard::kLoopback && status == 404);
    case Guard::kBasicPassword:
      return status == 401 && HasMessage(body, "Unauthorized");
    case Guard::kAdminToken:
      return status == 401 || (status == 400 && HasMessage(body, "Empty JWT in request")) || status == 422;
    case Guard::kListedApiKey:
      return (status == 403 && (HasMessage(body, "API-Key not found in request headers") ||
                                HasMessage(body, "API-Key not found in configuration database") ||
                                HasMessage(body, "API-Key not valid"))) ||
             (status == 404 && HasMessage(body, "Client IP not found in API-Key whitelist"));
  }
  return true;
}

// Path parameters are filled with names that no record has.
std::string Target(const std::string& pattern) {
  std::string target;
  std::size_t start = 0;
  for (std::size_t colon; (colon = pattern.find(':', start)) != std::string::npos;) {
    target += pattern.substr(start, colon - start) + "nosuchrecord0123456789";
    start = pattern.find('/', colon);
    if (start == std::string::npos) return target;
  }
  return target + pattern.substr(start);
}

// The service's router with every endpoint family, serving over TLS on loopback: the
// same InstallGlobalLayers and InstallRoutes as `ombrix serve`.
class RouteGuardsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    MakeCertificate(certs_->path(), "rsa", "rsa:2048");
  }
  static void TearDownTestSuite() { delete certs_; }

  RouteGuardsTest() {
    AdminObj admin{"admin", "pw"};
    HashPass(admin);
    EXPECT_TRUE(store_.Save(admin).ok());
    EXPECT_TRUE(store_.Save(APIKey{kKeyOfListedCaller, {"10.0.0.0/8", "127.0.0.1"}}).ok());
    EXPECT_TRUE(store_.Save(APIKey{kKeyOfUnlistedCaller, {"10.0.0.0/8", "::1"}}).ok());
    EXPECT_TRUE(store_.Save(InitObj{Clock::now()}).ok());
    whitelist_.Load({"127.0.0.1", "::1"});
    // Generous limits: the rate limiters are not what this test is about.
    InstallGlobalLayers(router_, {.request_log = log_,
                                  .registry = registry_,
                                  .manage_folder = dir_.path() / "manage",
                                  .ratelim = 1'000'000});
    InstallRoutes(router_, {.config = config_,
                            .auth = {.store = store_,
                                     .revoked = process_.revoked,
                                     .issued = process_.issued,
                                     .signing_secret = kSecret},
                            .metrics_whitelist = whitelist_,
                            .registry = registry_,
                            .ratelimcp = 1'000'000,
                            .jobs = &jobs_,
                            .records = &records_});
  }
  ~RouteGuardsTest() override {
    server_.reset();
    cron_.Stop();
    pool_->ShutdownWithTimeout(std::chrono::seconds(10));
  }

  CurlConnection::Answer Call(const std::string& method, const std::string& target,
                              const HttpHeaders& headers) {
    return client_.Perform(method, server_->Url(target), {}, headers);
  }

  std::string Login() {
    CurlConnection::Answer a =
        Call("GET", "/login", {{"Authorization", "Basic " + Base64Encode("admin:pw")}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body).value("token", "") : "";
  }

  // The headers of a credential. An administrator token is a fresh one each time, so
  // that GET /logout ending one leaves the next route a valid token.
  HttpHeaders CredentialHeaders(Credential credential) {
    auto bearer = [](const std::string& token) { return HttpHeaders{{"Authorization", "Bearer " + token}}; };
    switch (credential) {
      case Credential::kNone:
        return {};
      case Credential::kWrong:
        return {{"Authorization", "Bearer e30.e30.c2lnbmF0dXJl"},
                {"X-API-Key", "wrong0123456789abcdefghijklmnopqrstuvwxyz"}};
      case Credential::kExpired:
        return bearer(IssueAdminToken("admin", UnixNow() - 10, kSecret).token);
      case Credential::kRevoked: {
        std::string token = Login();
        EXPECT_EQ(Call("GET", "/logout", bearer(token)).status, 200);
        return bearer(token);
      }
      case Credential::kOtherProcess:
        return bearer(IssueAdminToken("admin", UnixNow() + 3600, "another process's secret").token);
      case Credential::kAdmin:
        return bearer(Login());
      case Credential::kListedKey:
        return {{"X-API-Key", kKeyOfListedCaller}};
      case Credential::kUnlistedKey:
        return {{"X-API-Key", kKeyOfUnlistedCaller}};
    }
    return {};
  }

  static TempDir* certs_;
  TempDir dir_;
  ConfigDir config_{dir_.path()};
  Sha256Digest key_ = Sha256("configuration key of the tests");
  RecordStore store_{config_, key_};
  ProcessState process_;
  DiscardingProgramLog log_;
  std::shared_ptr<const script::JobEnvironment> env_ = std::make_shared<script::JobEnvironment>(
      script::JobEnvironment{.process = process_,
                             .log = log_,
                             .config = config_,
                             .config_key = key_,
                             .install_library = library::InstallLibrary});
  // No workers: a job that a handler accepted stays queued.
  std::unique_ptr<service::WorkerPool> pool_ = service::WorkerPool::New(0, 16);
  service::LocalJobBoard board_{*pool_, process_, env_, 1};
  service::CronJobs cron_{store_, board_};
  JobApi jobs_{.store = store_, .board = board_, .env = env_, .version = "0"};
  AdminApi records_{
      .store = store_,
      .add_cron =
          [this](const CronJob& job) {
            return CronAddition{cron_.Add(job), {}};
          },
      .del_cron = [this](const std::string& id) { return cron_.CronDel(id); },
      .revoke_tokens =
          [this](const std::string& name) { RevokeTokensOf(name, process_.issued, process_.revoked); }};
  MetricsWhitelist whitelist_;
  metrics::Registry registry_;
  Router router_;
  std::unique_ptr<RunningServer> server_;
  CurlConnection client_{(certs_->path() / "rsa.crt").string()};
};

TempDir* RouteGuardsTest::certs_ = nullptr;

// The security requirement the OpenAPI document must give a route of each guard class.
std::string DocumentedScheme(Guard guard) {
  switch (guard) {
    case Guard::kNone:
    case Guard::kLoopback:
      return "";  // no credential: an address whitelist is not a security scheme
    case Guard::kBasicPassword:
      return "basicAuth";
    case Guard::kAdminToken:
      return "adminToken";
    case Guard::kListedApiKey:
      return "apiKey";
  }
  return "?";
}

// "/v1/adm/jobs/:jobid" is written "/v1/adm/jobs/{jobid}" in the document.
std::string OpenApiPath(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      std::size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      out += "{" + pattern.substr(i + 1, end - i - 1) + "}";
      i = end - 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The documented responses of an operation; null when the document lacks it (which
// TheOpenApiDocumentDescribesEveryRouteWithItsGuard reports).
const Json* DocumentedResponses(const Json& doc, const Router::RouteName& route) {
  auto path = doc["paths"].find(OpenApiPath(route.pattern));
  if (path == doc["paths"].end()) return nullptr;
  auto operation = path->find(Lower(route.method));
  if (operation == path->end() || !operation->contains("responses")) return nullptr;
  return &(*operation)["responses"];
}

TEST_F(RouteGuardsTest, EveryRouteAdmitsExactlyTheCredentialsItsGuardAllows) {
  HttpsServerOptions options;
  options.cert_file = certs_->path() / "rsa.crt";
  options.key_file = certs_->path() / "rsa.key";
  server_ = std::make_unique<RunningServer>(router_, options);
  ASSERT_EQ(server_->listen().failure, ListenFailure::kNone) << server_->listen().error;

  const Json doc = Json::parse(OpenApiDocument(), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::vector<Router::RouteName> routes = router_.Routes();
  ASSERT_GE(routes.size(), 40u);
  std::set<Guard> seen;
  for (const Router::RouteName& route : routes) {
    Guard guard = ExpectedGuard(route.method, route.pattern);
    seen.insert(guard);
    const std::string target = Target(route.pattern);
    for (const auto& [credential, name] : kCredentialNames) {
      CurlConnection::Answer a = Call(route.method, target, CredentialHeaders(credential));
      ASSERT_EQ(a.code, CURLE_OK) << route.method << " " << target << ": " << curl_easy_strerror(a.code);
      EXPECT_EQ(!Refused(guard, a.status, a.body), Admits(guard, credential))
          << route.method << " " << route.pattern << " with " << name << ": " << a.status << " " << a.body;
      // Whatever the route answered, the OpenAPI document lists that status for it.
      if (const Json* responses = DocumentedResponses(doc, route)) {
        EXPECT_TRUE(responses->contains(std::to_string(a.status)))
            << route.method << " " << route.pattern << " with " << name << " answered " << a.status
            << ", which src/api/openapi.json does not list: " << a.body;
      }
    }
  }
  EXPECT_EQ(seen.size(), 5u) << "every guard class should have routes";
}

// The document and the route table name the same operations, each with the security
// scheme of its guard: a route registered without being documented (or documented
// and gone) fails here.
TEST_F(RouteGuardsTest, TheOpenApiDocumentDescribesEveryRouteWithItsGuard) {
  Json doc = Json::parse(OpenApiDocument(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "src/api/openapi.json is not JSON";
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  ASSERT_TRUE(doc.contains("paths") && doc["paths"].is_object());

  std::set<std::string> registered;
  for (const Router::RouteName& route : router_.Routes()) {
    const std::string path = OpenApiPath(route.pattern);
    const std::string method = Lower(route.method);
    registered.insert(method + " " + path);
    const Json* operation = nullptr;
    if (auto p = doc["paths"].find(path); p != doc["paths"].end() && p->contains(method))
      operation = &(*p)[method];
    if (!operation) {
      ADD_FAILURE() << route.method << " " << route.pattern
                    << " is registered but not in src/api/openapi.json";
      continue;
    }
    // Every documented operation states its security, so that the default at the top
    // of the document never decides it.
    ASSERT_TRUE(operation->contains("security") && (*operation)["security"].is_array())
        << route.method << " " << path << " has no security requirement";
    const Json& security = (*operation)["security"];
    const std::string expected = DocumentedScheme(ExpectedGuard(route.method, route.pattern));
    if (expected.empty()) {
      EXPECT_TRUE(security.empty()) << route.method << " " << path
                                    << " needs no credential: " << security.dump();
    } else {
      EXPECT_EQ(security, Json::parse("[{\"" + expected + "\": []}]")) << route.method << " " << path;
    }
    ASSERT_TRUE(operation->contains("responses") && !(*operation)["responses"].empty()) << path;
    // The routes that run on the long-request threads may answer 503 when those are busy.
    Request request;
    request.method = route.method;
    request.path = route.pattern;
    EXPECT_EQ((*operation)["responses"].contains("503"), IsLongRequest(request))
        << route.method << " " << path << ": 503 documented exactly for long requests";
  }
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      EXPECT_TRUE(registered.contains(method + " " + path))
          << method << " " << path << " is documented but the service registers no such route";
    }
  }
}

TEST_F(RouteGuardsTest, TheServiceServesItsOpenApiDocumentWithoutCredentials) {
  HttpsServerOptions options;
  options.cert_file = certs_->path() / "rsa.crt";
  options.key_file = certs_->path() / "rsa.key";
  server_ = std::make_unique<RunningServer>(router_, options);
  ASSERT_EQ(server_->listen().failure, ListenFailure::kNone) << server_->listen().error;

  CurlConnection::Answer a = Call("GET", "/openapi.json", {});
  ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, OpenApiDocument());
  Json served = Json::parse(a.body, nullptr, false);
  ASSERT_TRUE(served.is_object());
  EXPECT_EQ(served["info"].value("title", ""), "Ombrix REST API");
}

// The admin UI's files, also the index that client-side routes fall back to, carry a
// strict content policy; API answers do not need one.
TEST_F(RouteGuardsTest, UIFilesCarryAStrictContentSecurityPolicy) {
  dir_.Write("manage/index.html", "<!doctype html><script src=\"app.js\" type=\"module\"></script>");
  dir_.Write("manage/app.js", "console.log('ui');");
  HttpsServerOptions options;
  options.cert_file = certs_->path() / "rsa.crt";
  options.key_file = certs_->path() / "rsa.key";
  server_ = std::make_unique<RunningServer>(router_, options);
  ASSERT_EQ(server_->listen().failure, ListenFailure::kNone) << server_->listen().error;

  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
  struct Case {
    std::string target;
    long status;
    bool ui;
  };
  const Case cases[] = {
      {"/manage/", 200, true},
      {"/manage/app.js", 200, true},
      {"/manage/jobs/abc", 200, true},
      {"/scripts", 200, true},
      {"/init", 200, false},
      {"/v1/adm/info", 400, false},
      {"/manage/missing.js", 404, false},
  };
  for (const Case& c : cases) {
    CurlConnection::Answer a = Call("GET", c.target, {});
    ASSERT_EQ(a.code, CURLE_OK) << c.target << ": " << curl_easy_strerror(a.code);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.Header("Content-Security-Policy"), c.ui ? policy : "") << c.target;
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY") << c.target;
  }
}

}  // namespace
}  // namespace ombrix::api

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>

#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "support/background_process.h"
#include "support/process.h"

namespace ombrix {
namespace testing {

inline std::string HeaderOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

}  // namespace testing

namespace {

namespace fs = std::filesystem;

// The real service: `ombrix serve` on a loopback port with a self-signed certificate.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Config() / "certs");
    auto gen = testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", (Config() / "certs" / "server.key").string(), "-out", Cert()},
                                   root.path());
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    Start();
  }
  void Start(const std::vector<std::string>& extra = {}) {
    port = testing::FreeLoopbackPort();
    ::setenv("XDG_CONFIG_DIRS", (root.path() / "xdg").c_str(), 1);
    std::vector<std::string> args = {testing::OmbrixBinary(), "serve", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<testing::BackgroundProcess>(args, root.path());
    ASSERT_TRUE(testing::WaitForPort(port));
  }
  // Stops the service with SIGTERM; returns its exit status.
  int Stop() {
    int status = server->Kill(SIGTERM);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  fs::path Config() const { return root.path() / "xdg" / "Quendrall" / "OMBRIXv1"; }
  std::string Cert() const { return (Config() / "certs" / "server.crt").string(); }
  HttpResponse Call(const std::string& method, const std::string& path, HttpHeaders headers = {},
                    std::string body = {}) {
    return Perform({.method = method,
                    .url = "https://127.0.0.1:" + std::to_string(port) + path,
                    .headers = std::move(headers),
                    .body = std::move(body),
                    .ca_file = Cert()});
  }
  std::string Login(const std::string& user, const std::string& pass) {
    HttpResponse r = Call("GET", "/login", {{"Authorization", "Basic " + Base64(user + ":" + pass)}});
    if (r.status != 200) return "";
    return Json::parse(r.body).value("token", "");
  }
  static std::string Base64(const std::string& text) {
    auto r = testing::RunProcess({"sh", "-c", "printf %s '" + text + "' | base64 -w0"}, ".");
    return r.out;
  }

  testing::TempDir root;
  int port = 0;
  std::unique_ptr<testing::BackgroundProcess> server;
};

TEST_F(Serve, InitialisesLogsInAndEndsTokensAtLogoutAndRestart) {
  EXPECT_EQ(Call("GET", "/init").body, R"({"initialized":false,"initTimestamp":""})");
  HttpResponse before = Call("GET", "/v1/adm/info");
  EXPECT_EQ(before.status, 422);
  EXPECT_EQ(before.body, R"({"message":"Software not yet initialized"})");
  EXPECT_EQ(Call("POST", "/init", {}, R"({"user":"admin","pass":"pa:ss"})").body, R"({"initialized":true})");
  EXPECT_EQ(Call("POST", "/init", {}, R"({"user":"x","pass":"y"})").status, 409);

  EXPECT_EQ(Login("admin", "wrong"), "");
  std::string token = Login("admin", "pa:ss");
  ASSERT_FALSE(token.empty());
  HttpHeaders bearer = {{"Authorization", "Bearer " + token}};
  EXPECT_NE(Call("GET", "/v1/adm/info", bearer).status, 401);
  EXPECT_EQ(Call("GET", "/v1/adm/info").body, R"({"message":"Empty JWT in request"})");
  HttpResponse root_page = Call("GET", "/");
  EXPECT_EQ(root_page.status, 307);

  // Logout revokes the token; a restart makes every earlier token invalid.
  std::string second = Login("admin", "pa:ss");
  EXPECT_EQ(Call("GET", "/logout", bearer).status, 200);
  EXPECT_EQ(Call("GET", "/v1/adm/info", bearer).body, R"({"message":"Invalid JWT"})");
  EXPECT_EQ(Stop(), 0);
  std::string log = testing::ReadFile(Config() / "logs" / "web_rest" / "log.json");
  for (const char* line :
       {"Initiating graceful shutdown...", "Closing server's listener", "Shutdown complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  Start();
  EXPECT_EQ(Call("GET", "/v1/adm/info", {{"Authorization", "Bearer " + second}}).status, 401);
  EXPECT_FALSE(Login("admin", "pa:ss").empty());
  EXPECT_EQ(Stop(), 0);
}

TEST_F(Serve, LayersAnswerOverTls) {
  root.Write("xdg/Quendrall/OMBRIXv1/manage/index.html", "<h1>ui</h1>");
  root.Write("xdg/Quendrall/OMBRIXv1/manage/logo.png", std::string(2000, 'p'));
  EXPECT_EQ(Call("POST", "/init", {}, R"({"user":"admin","pass":"pw"})").status, 200);

  HttpResponse preflight = Call("OPTIONS", "/v1/adm/jobs",
                                {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(testing::HeaderOf(preflight, "Access-Control-Max-Age"), "43200");

  EXPECT_EQ(testing::HeaderOf(Call("GET", "/init", {{"Accept-Encoding", "gzip"}}), "Content-Encoding"),
            "gzip");
  HttpResponse png = Call("GET", "/manage/logo.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(testing::HeaderOf(png, "Content-Encoding"), "");
  EXPECT_EQ(Call("GET", "/manage/").body, "<h1>ui</h1>");
  HttpResponse missing = Call("GET", "/nothing/app.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");

  HttpResponse metrics = Call("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("zelqo_tasks_on_hold"), std::string::npos);
  EXPECT_NE(metrics.body.find("manager_requests_total"), std::string::npos);

  // Three logins per second per client: the fourth in a row is throttled.
  std::vector<int> logins;
  for (int i = 0; i < 4; ++i) logins.push_back(Call("GET", "/login").status);
  EXPECT_EQ(logins.back(), 429);
  EXPECT_EQ(Stop(), 0);

  // Outside the metrics whitelist /metrics is not found; a tiny global bucket answers
  // 429 that still carries the security headers and is still logged.
  Start({"--metricswl", "10.0.0.0/8", "--ratelim", "10"});
  EXPECT_EQ(Call("GET", "/metrics").status, 404);
  HttpResponse limited;
  for (int i = 0; i < 20 && limited.status != 429; ++i) limited = Call("GET", "/init");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(testing::HeaderOf(limited, "X-Frame-Options"), "DENY");
  EXPECT_EQ(Stop(), 0);
  EXPECT_NE(testing::ReadFile(Config() / "logs" / "web_rest" / "log.json").find("global rate-limit exceeded"),
            std::string::npos);
}

TEST_F(Serve, RunsWatchesAndHaltsJobsForAdministratorsAndApiKeys) {
  ASSERT_EQ(Call("POST", "/init", {}, R"({"user":"admin","pass":"pw"})").status, 200);
  HttpHeaders admin = {{"Authorization", "Bearer " + Login("admin", "pw")}};
  auto store_script = [&](const std::string& code) {
    OrderedJson body = {{"id", ""}, {"scriptType", 0}, {"description", "e2e"}, {"scriptCode", code}};
    HttpResponse r = Call("POST", "/v1/adm/scripts", admin, ToJsonText(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body)["script"]["id"].get<std::string>();
  };
  auto status_of = [&](const std::string& id, const HttpHeaders& auth, const std::string& prefix) {
    HttpResponse r = Call("GET", prefix + id, auth);
    return r.status == 200 ? Json::parse(r.body).value("jobStatusString", "") : "";
  };
  auto wait_for = [&](const std::string& id, const HttpHeaders& auth, const std::string& prefix,
                      const std::string& wanted) {
    for (int i = 0; i < 500 && status_of(id, auth, prefix) != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_of(id, auth, prefix);
  };

  // An administrator runs an endless script, sees it running and halts it.
  std::string spin = store_script("while (true) {}");
  HttpResponse run =
      Call("POST", "/v1/adm/jobs", admin, R"({"jobType":"SCRIPT","scriptId":")" + spin + R"("})");
  ASSERT_EQ(run.status, 201) << run.body;
  std::string job = Json::parse(run.body)["jobID"];
  EXPECT_EQ(wait_for(job, admin, "/v1/adm/jobs/", "Running"), "Running");
  EXPECT_EQ(Call("DELETE", "/v1/adm/jobs/" + job, admin).status, 200);
  EXPECT_EQ(wait_for(job, admin, "/v1/adm/jobs/", "Halted"), "Halted");

  // A syntax error is answered as Failed without a job record.
  std::string broken = store_script("var = ;");
  HttpResponse failed =
      Call("POST", "/v1/adm/jobs", admin, R"({"jobType":"SCRIPT","scriptId":")" + broken + R"("})");
  EXPECT_NE(failed.body.find("\"Failed\""), std::string::npos) << failed.body;

  // An API key from the whitelisted loopback address runs a script to its end, also
  // through `ombrix start`.
  HttpResponse key =
      Call("POST", "/v1/adm/apikeys", admin, R"({"key":"","name":"ci","whiteList":["127.0.0.1"]})");
  ASSERT_EQ(key.status, 201) << key.body;
  std::string api_key = Json::parse(key.body)["apiKey"]["key"];
  std::string hello = store_script("Log('hello ' + Params('who'))");
  HttpHeaders with_key = {{"X-API-Key", api_key}};
  HttpResponse by_key =
      Call("POST", "/v1/jobs", with_key, R"({"jobType":"SCRIPT","scriptId":")" + hello + R"("})");
  ASSERT_EQ(by_key.status, 201) << by_key.body;
  EXPECT_EQ(wait_for(Json::parse(by_key.body)["jobID"], with_key, "/v1/jobs/", "Done"), "Done");
  EXPECT_EQ(Call("POST", "/v1/jobs", {{"X-API-Key", "wrong"}}, "{}").status, 403);

  auto start = testing::RunProcess(
      {testing::OmbrixBinary(), "start", "-s", hello, "-a", api_key, "--host",
       "127.0.0.1:" + std::to_string(port), "--params", R"([{"name":"who","value":"start"}])"},
      root.path());
  EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_EQ(start.out.rfind("201: ", 0), 0u) << start.out;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace ombrix

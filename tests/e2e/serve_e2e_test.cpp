#include "e2e/serve_fixture.h"

namespace ombrix::e2e {
namespace {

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
  HttpHeaders admin = InitAndLogin();
  auto store_script = [&](const std::string& code) { return StoreScript(admin, code); };

  // An administrator runs an endless script, sees it running and halts it.
  std::string job = RunScript(admin, store_script("while (true) {}"));
  EXPECT_EQ(WaitFor(job, admin, "Running"), "Running");
  EXPECT_EQ(Call("DELETE", "/v1/adm/jobs/" + job, admin).status, 200);
  EXPECT_EQ(WaitFor(job, admin, "Halted"), "Halted");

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
  EXPECT_EQ(WaitFor(Json::parse(by_key.body)["jobID"], with_key, "Done", "/v1/jobs/"), "Done");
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
}  // namespace ombrix::e2e

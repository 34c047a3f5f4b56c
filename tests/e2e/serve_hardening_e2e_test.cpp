// The service under input that others control: file names of FILE jobs, simultaneous
// initialisations and cron creations, odd entries in record folders, settings from an
// empty environment variable, the default configuration passphrase, and its shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "core/crypto.h"
#include "core/text_limits.h"
#include "e2e/serve_fixture.h"
#include "support/temp_dir.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;

std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class ServeHardening : public Serve {
 protected:
  // As Call, but gives up after `limit` (status 0): a hang shows as a failure, not as
  // a test that never ends.
  HttpResponse CallWithin(const std::string& method, const std::string& path, HttpHeaders headers,
                          std::string body, std::chrono::milliseconds limit = 10s) {
    try {
      return Perform({.method = method,
                      .url = "https://127.0.0.1:" + std::to_string(port) + path,
                      .headers = std::move(headers),
                      .body = std::move(body),
                      .timeout = limit,
                      .ca_file = Cert()});
    } catch (const HttpError&) {
      return {};
    }
  }

  // Sends `count` requests at once (one connection each); their answers.
  std::vector<HttpResponse> AtOnce(int count, const std::function<HttpResponse(int)>& request) {
    std::vector<std::future<HttpResponse>> answers;
    for (int i = 0; i < count; ++i) answers.push_back(std::async(std::launch::async, request, i));
    std::vector<HttpResponse> out;
    for (auto& answer : answers) out.push_back(answer.get());
    return out;
  }

  int CountStatus(const std::vector<HttpResponse>& answers, long status) {
    return static_cast<int>(std::count_if(answers.begin(), answers.end(),
                                          [&](const HttpResponse& r) { return r.status == status; }));
  }

  // Stops the service with SIGTERM and fails (rather than hangs) when it does not end.
  // It waits for the start-up entry of the service first: a port found open may have
  // been another program's, and a signal before the service took it over would kill it.
  void StopInOrder() {
    ++starts_;
    for (int i = 0; i < 500 && Occurrences(WebLog(), "Quendrall Ombrix! API version") < starts_; ++i)
      std::this_thread::sleep_for(20ms);
    int status = server->KillWithin(SIGTERM, 45s);
    ASSERT_NE(status, -2) << "the service did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string WebLog() {
    std::error_code ec;
    return std::filesystem::exists(Config() / "logs/web_rest/log.json", ec)
               ? testing::ReadFile(Config() / "logs/web_rest/log.json")
               : std::string();
  }
  std::string ProgramLog() { return testing::ReadFile(Config() / "logs/ombrix/log.json"); }

  std::size_t starts_ = 0;  // services stopped by StopInOrder, counting the one stopping
};

// A FILE job names regular files only: a named pipe (which would block the request
// thread for good) and a device (which would grow memory without end) count as missing,
// also when many such requests arrive at once, and the service stays responsive.
TEST_F(ServeHardening, FileJobsNameRegularFilesOnlyAndNeverBlockTheService) {
  HttpHeaders admin = InitAndLogin();
  std::string pipe = (root.path() / "pipe.js").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string oversized = (root.path() / "huge.js").string();
  std::filesystem::resize_file(root.Write("huge.js", "//"), kMaxTextBytes + 1);

  std::vector<HttpResponse> piped = AtOnce(6, [&](int) {
    return CallWithin("POST", "/v1/adm/jobs", admin, Json{{"jobType", "FILE"}, {"fileName", pipe}}.dump());
  });
  for (const HttpResponse& r : piped) {
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_NE(r.body.find("File does not exist"), std::string::npos) << r.body;
  }
  HttpResponse zeros =
      CallWithin("POST", "/v1/adm/jobs", admin, Json{{"jobType", "FILE"}, {"fileName", "/dev/zero"}}.dump());
  EXPECT_EQ(zeros.status, 404) << zeros.body;
  HttpResponse huge =
      CallWithin("POST", "/v1/adm/jobs", admin, Json{{"jobType", "FILE"}, {"fileName", oversized}}.dump());
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(Json::parse(huge.body).value("message", ""), "Script file is larger than 32 MiB: cannot run it");
  EXPECT_EQ(CallWithin("GET", "/init", {}, "", 5s).status, 200);

  std::string good = root.Write("good.js", "Log('fine')").string();
  HttpResponse ran =
      CallWithin("POST", "/v1/adm/jobs", admin, Json{{"jobType", "FILE"}, {"fileName", good}}.dump());
  ASSERT_EQ(ran.status, 201) << ran.body;
  EXPECT_EQ(WaitFor(Json::parse(ran.body).value("jobID", ""), admin, "Done"), "Done");
  StopInOrder();
}

// With filejobfolders set, a FILE job may only name files inside those folders (links
// resolved); any other file is answered exactly as a missing one, so that an API key
// holder cannot learn which files exist elsewhere.
TEST_F(ServeHardening, FileJobFoldersLimitWhatFileJobsMayName) {
  StopInOrder();
  std::filesystem::create_directories(root.path() / "jobs/nested");
  std::string inside = root.Write("jobs/nested/ok.js", "Log('inside')").string();
  std::string outside = root.Write("elsewhere.js", "Log('outside')").string();
  std::string broken_outside = root.Write("broken.js", "secret token here").string();
  std::filesystem::create_symlink(outside, root.path() / "jobs/link.js");
  std::filesystem::create_directories(root.path() / "jobsother");
  std::string sibling = root.Write("jobsother/x.js", "Log('sibling')").string();
  Start({"--filejobfolders", (root.path() / "jobs").string() + "/," + (root.path() / "spare").string()});

  HttpHeaders admin = InitAndLogin();
  HttpResponse created = Call("POST", "/v1/adm/apikeys", admin, "{}");
  ASSERT_EQ(created.status, 201) << created.body;
  HttpHeaders key = {{"X-API-Key", Json::parse(created.body)["apiKey"].value("key", "")}};

  auto run = [&](const HttpHeaders& auth, const std::string& path, const std::string& file) {
    return Call("POST", path, auth, Json{{"jobType", "FILE"}, {"fileName", file}}.dump());
  };
  EXPECT_EQ(run(admin, "/v1/adm/jobs", inside).status, 201);
  EXPECT_EQ(run(key, "/v1/jobs", inside).status, 201);
  EXPECT_EQ(run(admin, "/v1/adm/jobs", (root.path() / "jobs/nested/../nested/ok.js").string()).status, 201);
  const std::string missing = R"({"message":"File does not exist: cannot run a non-existent script-file"})";
  for (const std::string& file :
       {outside, broken_outside, sibling, (root.path() / "jobs/link.js").string(),
        (root.path() / "jobs/../elsewhere.js").string(), std::string("/etc/passwd")}) {
    HttpResponse by_key = run(key, "/v1/jobs", file);
    EXPECT_EQ(by_key.status, 400) << file;
    EXPECT_EQ(by_key.body, missing) << file;
    HttpResponse by_admin = run(admin, "/v1/adm/jobs", file);
    EXPECT_EQ(by_admin.status, 404) << file;
    EXPECT_EQ(by_admin.body, missing) << file;
  }
  StopInOrder();
}

// Of several simultaneous initialisations exactly one succeeds, and only its
// administrator exists afterwards.
TEST_F(ServeHardening, SimultaneousInitialisationsCreateOneAdministrator) {
  std::vector<HttpResponse> answers = AtOnce(8, [&](int i) {
    return CallWithin("POST", "/init", {}, R"({"user":"admin)" + std::to_string(i) + R"(","pass":"pw"})");
  });
  EXPECT_EQ(CountStatus(answers, 200), 1);
  EXPECT_EQ(CountStatus(answers, 409), 7);
  int administrators = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Config() / "cfg/users"))
    ++administrators;
  EXPECT_EQ(administrators, 1);
  int can_log_in = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(400ms);  // GET /login admits 3 requests a second per client
    can_log_in += Login("admin" + std::to_string(i), "pw").empty() ? 0 : 1;
  }
  EXPECT_EQ(can_log_in, 1);
  StopInOrder();
}

// Of several simultaneous creations of one cron ID exactly one succeeds; deleting it
// leaves no scheduler entry behind that would go on firing.
TEST_F(ServeHardening, SimultaneousCronCreationsOfOneIdMakeOneEntry) {
  HttpHeaders admin = InitAndLogin();
  std::string script = StoreScript(admin, "Log('tick')");
  std::vector<HttpResponse> answers = AtOnce(8, [&](int) {
    return CallWithin(
        "POST", "/v1/adm/cronjobs", admin,
        R"({"ID":"same","cronDef":"@every 1s","jobType":"SCRIPT","scriptId":")" + script + R"("})");
  });
  EXPECT_EQ(CountStatus(answers, 201), 1);
  EXPECT_EQ(CountStatus(answers, 409), 7);
  ASSERT_EQ(Call("DELETE", "/v1/adm/cronjobs/same", admin).status, 200);
  std::this_thread::sleep_for(1500ms);  // a run started before the deletion ends meanwhile
  auto cron_runs = [&] {
    HttpResponse list = Call("GET", "/v1/adm/jobs", admin);
    int runs = 0;
    for (const Json& job : Json::parse(list.body)) runs += job.value("runBy", "") == "cron" ? 1 : 0;
    return runs;
  };
  int before = cron_runs();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(cron_runs(), before) << "a scheduler entry of the deleted cron job still fires";
  StopInOrder();
}

// Cron IDs are checked before anything is stored; the refusal names no server folder.
TEST_F(ServeHardening, CronIdsAreValidatedWithoutRevealingPaths) {
  HttpHeaders admin = InitAndLogin();
  for (const std::string& id : {std::string(300, 'a'), std::string(" "), std::string("  "),
                                std::string("a b"), std::string(".hidden"), std::string("a/b")}) {
    HttpResponse r = Call("POST", "/v1/adm/cronjobs", admin,
                          Json{{"ID", id}, {"cronDef", "@daily"}, {"jobType", "FILE"}}.dump());
    EXPECT_EQ(r.status, 400) << "[" << id << "] " << r.body;
    EXPECT_NE(r.body.find("Cron job ID must be"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(root.path().string()), std::string::npos) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(Config() / "cfg/cron"));
  EXPECT_EQ(Call("POST", "/v1/adm/cronjobs", admin, R"({"ID":"nightly-2.a_b=","cronDef":"@daily"})").status,
            201);
  StopInOrder();
}

// A named pipe in a record folder neither hangs the start (cron entries are loaded at
// start-up) nor the listings; it is reported in the program log.
TEST_F(ServeHardening, NamedPipesInRecordFoldersAreSkippedAndReported) {
  HttpHeaders admin = InitAndLogin();
  ASSERT_EQ(Call("POST", "/v1/adm/cronjobs", admin, R"({"ID":"kept","cronDef":"@daily"})").status, 201);
  StopInOrder();
  ASSERT_EQ(::mkfifo((Config() / "cfg/cron/pipe").c_str(), 0600), 0);
  // A pipe with the form of an administrator record's name.
  ASSERT_EQ(::mkfifo((Config() / "cfg/users" / (std::string(43, 'A') + "=")).c_str(), 0600), 0);
  Start();
  admin = {{"Authorization", "Bearer " + Login("admin", "pw")}};
  HttpResponse listed = CallWithin("GET", "/v1/adm/cronjobs", admin, "");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(Json::parse(listed.body).size(), 1u);
  EXPECT_EQ(Json::parse(listed.body)[0].value("ID", ""), "kept");
  EXPECT_EQ(CallWithin("GET", "/v1/adm/administrators", admin, "").status, 200);
  EXPECT_EQ(CallWithin("GET", "/v1/adm/cronjobs/pipe", admin, "").status, 404);
  StopInOrder();
  EXPECT_NE(ProgramLog().find("not a regular file"), std::string::npos);
  EXPECT_NE(ProgramLog().find((Config() / "cfg/cron/pipe").string()), std::string::npos);
}

// Every start with the built-in passphrase of the configuration key logs a warning;
// a start with one's own passphrase does not.
TEST_F(ServeHardening, DefaultConfigurationPassphraseIsWarnedAboutAtEveryStart) {
  const std::string warning = "the configuration key uses the built-in default passphrase";
  StopInOrder();
  Start();
  StopInOrder();
  EXPECT_EQ(Occurrences(WebLog(), warning), 2u);
  ::setenv("ZELQO_EK", "our own passphrase", 1);
  Start();
  ::unsetenv("ZELQO_EK");
  StopInOrder();
  EXPECT_EQ(Occurrences(WebLog(), warning), 2u);
  EXPECT_EQ(Occurrences(WebLog(), "Quendrall Ombrix! API version"), 3u);
}

// An environment variable that is set but empty counts as unset: the configuration
// file's port applies, not port 0.
TEST_F(ServeHardening, EmptyEnvironmentVariablesCountAsUnset) {
  StopInOrder();
  int file_port = testing::FreeLoopbackPort();
  std::ofstream(Config() / ".ombrix.yaml") << "port: " << file_port << "\n";
  ::setenv("ZELQO_PORT", "", 1);
  ::setenv("ZELQO_BINDTO", "", 1);
  server = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{testing::OmbrixBinary(), "serve"}, root.path());
  bool listening = testing::WaitForPort(file_port);
  ::unsetenv("ZELQO_PORT");
  ::unsetenv("ZELQO_BINDTO");
  ASSERT_TRUE(listening);
  port = file_port;
  EXPECT_EQ(CallWithin("GET", "/init", {}, "").status, 200);
  StopInOrder();
}

}  // namespace
}  // namespace ombrix::e2e

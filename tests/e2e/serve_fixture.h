// The real service for end-to-end tests: `ombrix serve` on a loopback port with a
// self-signed certificate in a temporary configuration directory, called over TLS.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "support/background_process.h"
#include "support/process.h"

namespace ombrix {
namespace testing {

// Names are compared without regard to case, as HTTP header names require. The first match wins,
// and an absent header gives "" just as an empty one does.
inline std::string HeaderOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

}  // namespace testing

namespace e2e {

namespace fs = std::filesystem;

// The real service: `ombrix serve` on a loopback port with a self-signed certificate.
class Serve : public ::testing::Test {
 protected:
  // The key and certificate must be in place before Start. A failed ASSERT here or in Start makes
  // the test framework skip the test body.
  void SetUp() override {
    fs::create_directories(Config() / "certs");
    auto gen = testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", (Config() / "certs" / "server.key").string(), "-out", Cert()},
                                   root.path());
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    Start();
  }
  // May be called again after Stop: each call takes a new port and replaces server, while the
  // configuration directory, and with it the stored records, stays.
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
    // An orderly exit gives its own code; death by a signal gives 128 plus its number, as shells
    // do, so an unhandled SIGTERM (15) reads 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  fs::path Config() const { return root.path() / "xdg" / "Quendrall" / "OMBRIXv1"; }
  std::string Cert() const { return (Config() / "certs" / "server.crt").string(); }
  // The self-signed certificate serves as its own CA. Any HTTP status comes back as a response,
  // while HttpError from Perform passes through to the caller.
  HttpResponse Call(const std::string& method, const std::string& path, HttpHeaders headers = {},
                    std::string body = {}) {
    return Perform({.method = method,
                    .url = "https://127.0.0.1:" + std::to_string(port) + path,
                    .headers = std::move(headers),
                    .body = std::move(body),
                    .ca_file = Cert()});
  }
  // Gives "" when the login is refused or the answer holds no token.
  std::string Login(const std::string& user, const std::string& pass) {
    HttpResponse r = Call("GET", "/login", {{"Authorization", "Basic " + Base64(user + ":" + pass)}});
    if (r.status != 200) return "";
    return Json::parse(r.body).value("token", "");
  }
  static std::string Base64(const std::string& text) {
    // printf %s adds no newline, which would become part of the password, and -w0 keeps the result
    // on one line, as a header needs: admin:pw gives YWRtaW46cHc=.
    auto r = testing::RunProcess({"sh", "-c", "printf %s '" + text + "' | base64 -w0"}, ".");
    return r.out;
  }

  // Initialises the service and logs in; the administrator's authorization header.
  HttpHeaders InitAndLogin() {
    // Succeeds once per configuration directory; after a restart the administrator still exists,
    // so tests call Login alone.
    EXPECT_EQ(Call("POST", "/init", {}, R"({"user":"admin","pass":"pw"})").status, 200);
    return {{"Authorization", "Bearer " + Login("admin", "pw")}};
  }
  std::string StoreScript(const HttpHeaders& admin, const std::string& code) {
    OrderedJson body = {{"id", ""}, {"scriptType", 0}, {"description", "e2e"}, {"scriptCode", code}};
    HttpResponse r = Call("POST", "/v1/adm/scripts", admin, ToJsonText(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? Json::parse(r.body)["script"]["id"].get<std::string>() : "";
  }
  std::string RunScript(const HttpHeaders& admin, const std::string& script_id) {
    HttpResponse r =
        Call("POST", "/v1/adm/jobs", admin, R"({"jobType":"SCRIPT","scriptId":")" + script_id + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? Json::parse(r.body).value("jobID", "") : "";
  }
  std::string StatusOf(const std::string& id, const HttpHeaders& auth,
                       const std::string& prefix = "/v1/adm/jobs/") {
    HttpResponse r = Call("GET", prefix + id, auth);
    return r.status == 200 ? Json::parse(r.body).value("jobStatusString", "") : "";
  }
  // Polls a job for up to five seconds; its last status.
  std::string WaitFor(const std::string& id, const HttpHeaders& auth, const std::string& wanted,
                      const std::string& prefix = "/v1/adm/jobs/") {
    // At most 500 pauses of 10 ms. The result comes from one more request, so wait for a status
    // the job stays in.
    for (int i = 0; i < 500 && StatusOf(id, auth, prefix) != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return StatusOf(id, auth, prefix);
  }

  // Declared before server and so destroyed after it: the process object goes before its
  // directory.
  testing::TempDir root;
  int port = 0;
  std::unique_ptr<testing::BackgroundProcess> server;
};

}  // namespace e2e
}  // namespace ombrix

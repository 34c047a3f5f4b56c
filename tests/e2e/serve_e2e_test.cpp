#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/http_client.h"
#include "core/json.h"
#include "support/background_process.h"
#include "support/process.h"

namespace ombrix {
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
  void Start() {
    port = testing::FreeLoopbackPort();
    ::setenv("XDG_CONFIG_DIRS", (root.path() / "xdg").c_str(), 1);
    server = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{testing::OmbrixBinary(), "serve", "--port", std::to_string(port)},
        root.path());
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

}  // namespace
}  // namespace ombrix

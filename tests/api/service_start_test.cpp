// What `ombrix serve` does around its listener: the self-signed certificate of the first
// start, the choice of the UI folder, and the readiness and watchdog messages to systemd
// (sent by libsystemd to a real datagram socket that the test reads, as systemd would).
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "api/layers.h"
#include "api/self_signed_cert.h"
#include "api/systemd_notify.h"
#include "api/tls_setup.h"
#include "core/unique_fd.h"
#include "https_test_support.h"

namespace ombrix::api {
namespace {

namespace fs = std::filesystem;
using testing::RunningServer;
using testing::TempDir;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SelfSignedCertificate, FirstStartMakesAWorkingCertificateForLoopbackNames) {
  TempDir dir;
  fs::path cert = dir.path() / "certs" / "server.crt";
  fs::path key = dir.path() / "certs" / "server.key";
  ::umask(022);
  SelfSignedOutcome made = EnsureServiceCertificate(cert, key);
  ASSERT_TRUE(made.created) << made.error;
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(cert), 0644u);

  auto dump = testing::RunProcess({"openssl", "x509", "-in", cert.string(), "-noout", "-text"}, dir.path());
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  for (const char* expected :
       {"CN = localhost", "DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "CA:FALSE",
        "TLS Web Server Authentication", "prime256v1"}) {
    EXPECT_NE(dump.out.find(expected), std::string::npos) << expected << " in\n" << dump.out;
  }

  // The service loads it, and a client that trusts the certificate alone connects.
  Router router;
  router.Add("GET", "/hello", {}, [](Context& ctx) { ctx.response.body = "hello"; });
  HttpsServerOptions options;
  options.cert_file = cert;
  options.key_file = key;
  RunningServer server(router, options);
  ASSERT_EQ(server.listen().failure, ListenFailure::kNone) << server.listen().error;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    HttpResponse answer =
        Perform({.url = "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/hello",
                 .ca_file = cert.string()});
    EXPECT_EQ(answer.status, 200) << host;
    EXPECT_EQ(answer.body, "hello") << host;
  }
}

TEST(SelfSignedCertificate, NeverReplacesAnExistingFile) {
  struct Case {
    const char* name;
    bool cert_exists;
    bool key_exists;
  };
  for (Case c : {Case{"both exist", true, true}, Case{"certificate only", true, false},
                 Case{"key only", false, true}}) {
    TempDir dir;
    fs::path cert = dir.path() / "server.crt";
    fs::path key = dir.path() / "server.key";
    if (c.cert_exists) std::ofstream(cert) << "operator's certificate";
    if (c.key_exists) std::ofstream(key) << "operator's key";
    SelfSignedOutcome made = EnsureServiceCertificate(cert, key);
    EXPECT_FALSE(made.created) << c.name;
    EXPECT_EQ(made.error, "") << c.name;
    EXPECT_EQ(fs::exists(cert) ? ReadFile(cert) : "", c.cert_exists ? "operator's certificate" : "")
        << c.name;
    EXPECT_EQ(fs::exists(key) ? ReadFile(key) : "", c.key_exists ? "operator's key" : "") << c.name;
  }
  // A dangling symbolic link counts as an existing file.
  TempDir dir;
  fs::create_symlink(dir.path() / "elsewhere.crt", dir.path() / "server.crt");
  EXPECT_FALSE(EnsureServiceCertificate(dir.path() / "server.crt", dir.path() / "server.key").created);
  EXPECT_FALSE(fs::exists(dir.path() / "server.key"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.crt"));
}

TEST(SelfSignedCertificate, AFolderThatCannotBeMadeIsReportedAndLeavesNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "not a folder";
  SelfSignedOutcome made =
      EnsureServiceCertificate(dir.path() / "file" / "server.crt", dir.path() / "file" / "server.key");
  EXPECT_FALSE(made.created);
  EXPECT_NE(made.error.find("cannot create"), std::string::npos) << made.error;
  // The key is written first; when the certificate then cannot be (its name is too long
  // for the file system), the key does not stay behind either.
  made = EnsureServiceCertificate(dir.path() / std::string(300, 'c'), dir.path() / "server.key");
  EXPECT_FALSE(made.created);
  EXPECT_NE(made.error.find("cannot create"), std::string::npos) << made.error;
  EXPECT_FALSE(fs::exists(dir.path() / "server.key"));
}

TEST(UIFolder, PrefersTheConfigurationDirectoryThenTheInstalledUI) {
  TempDir dir;
  fs::path config = dir.path() / "etc" / "OMBRIXv1";
  fs::path program = dir.path() / "usr" / "bin" / "ombrix";
  fs::path installed = dir.path() / "usr" / "share" / "ombrix" / "manage";
  EXPECT_EQ(UIFolder(config, program), config / "manage") << "neither exists";
  EXPECT_EQ(UIFolder(config, ""), config / "manage") << "program unknown";
  fs::create_directories(installed);
  EXPECT_EQ(UIFolder(config, program), installed) << "only the installed UI";
  fs::create_directories(config / "manage");
  EXPECT_EQ(UIFolder(config, program), config / "manage") << "the operator's own UI wins";
}

// A datagram socket in the role of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval wait{.tv_sec = 0, .tv_usec = 100'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // The messages that arrive within `period`.
  std::vector<std::string> Collect(std::chrono::milliseconds period) {
    std::vector<std::string> messages;
    auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[512];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n > 0) messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  UniqueFd fd_;
};

int Count(const std::vector<std::string>& messages, const std::string& text) {
  int n = 0;
  for (const std::string& m : messages) n += m == text;
  return n;
}

class SystemdNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NOTIFY_SOCKET", (dir_.path() / "notify").c_str(), 1);
    ::unsetenv("WATCHDOG_PID");
    ::unsetenv("WATCHDOG_USEC");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  TempDir dir_;
};

TEST_F(SystemdNotifierTest, ReportsReadyPingsWhileAliveAndStopping) {
  NotifySocket socket(dir_.path() / "notify");
  ::setenv("WATCHDOG_USEC", "200000", 1);  // pings every 100 ms
  std::atomic<bool> alive = true;
  SystemdNotifier systemd;
  systemd.Ready("Serving on 127.0.0.1:1");
  systemd.StartWatchdog([&alive](std::chrono::milliseconds limit) {
    EXPECT_EQ(limit, std::chrono::milliseconds(50));
    return alive.load();
  });
  EXPECT_EQ(systemd.watchdog_interval(), std::chrono::milliseconds(100));
  std::vector<std::string> first = socket.Collect(std::chrono::milliseconds(450));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "READY=1\nSTATUS=Serving on 127.0.0.1:1");
  EXPECT_GE(Count(first, "WATCHDOG=1"), 3);
  EXPECT_LE(Count(first, "WATCHDOG=1"), 6);

  alive = false;  // a stuck service loop: no more pings
  socket.Collect(std::chrono::milliseconds(150));
  EXPECT_EQ(Count(socket.Collect(std::chrono::milliseconds(300)), "WATCHDOG=1"), 0);

  alive = true;
  systemd.Stopping();
  std::vector<std::string> last = socket.Collect(std::chrono::milliseconds(250));
  EXPECT_EQ(Count(last, "STOPPING=1\nSTATUS=Shutting down"), 1);
  EXPECT_EQ(Count(last, "WATCHDOG=1"), 0) << "no pings after STOPPING";
}

TEST_F(SystemdNotifierTest, WithoutTheWatchdogOnlyReadyAndStoppingAreSent) {
  NotifySocket socket(dir_.path() / "notify");
  SystemdNotifier systemd;
  systemd.Ready("up");
  systemd.StartWatchdog([](std::chrono::milliseconds) { return true; });
  EXPECT_EQ(systemd.watchdog_interval(), std::chrono::microseconds(0));
  systemd.Stopping();
  std::vector<std::string> messages = socket.Collect(std::chrono::milliseconds(250));
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1\nSTATUS=up", "STOPPING=1\nSTATUS=Shutting down"}));
}

TEST(HttpsServerLiveness, ServingThreadsAnswerTheWatchdogsProbe) {
  TempDir dir;
  testing::MakeCertificate(dir.path(), "s", "ec");
  Router router;
  HttpsServerOptions options;
  options.cert_file = dir.path() / "s.crt";
  options.key_file = dir.path() / "s.key";
  RunningServer server(router, options);
  ASSERT_EQ(server.listen().failure, ListenFailure::kNone) << server.listen().error;
  EXPECT_TRUE(server.server().Responsive(std::chrono::seconds(5)));
  ASSERT_TRUE(server.Stop());
  EXPECT_FALSE(server.server().Responsive(std::chrono::milliseconds(100)))
      << "nothing serves after the shutdown";
}

}  // namespace
}  // namespace ombrix::api

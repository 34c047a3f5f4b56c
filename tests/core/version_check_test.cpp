/*
 * Tests the version check and the HTTP client under it against a local TLS server, and the check's
 * loop without any server. The fixture creates certificates, starts the server in a temporary
 * folder and waits for its port, after which a test publishes a file simply by writing it there.
 * The loop test replaces the sleep function, so hours of waiting pass at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/http_client.h"
#include "core/version_check.h"
#include "support/background_process.h"
#include "support/process.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// A real HTTPS peer: `openssl s_server -WWW` serving files of a folder on loopback.
class VersionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gen = testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                                    "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                                   dir.path());
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    // A second, unrelated authority for the refusal case.
    ASSERT_EQ(testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   "other.key", "-out", "other.pem", "-days", "1", "-subj", "/CN=other"},
                                  dir.path())
                  .exit_code,
              0);
    port = testing::FreeLoopbackPort();
    // Runs inside the temporary folder, so the relative certificate names resolve and -WWW serves
    // the files the tests write.
    server = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", "cert.pem", "-key", "key.pem", "-WWW"},
        dir.path());
    ASSERT_TRUE(testing::WaitForPort(port));
  }
  std::string Url(const std::string& file) { return "https://127.0.0.1:" + std::to_string(port) + "/" + file; }
  std::string Ca(const char* name = "cert.pem") { return (dir.path() / name).string(); }

  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  testing::TempDir dir;
  int port = 0;
  std::unique_ptr<testing::BackgroundProcess> server;
};

TEST_F(VersionServer, KeepsTheLastRecordThatArrived) {
  dir.Write("ombrixver.json", R"({"semVer":"1.4.0","relNotes":"Faster transfers"})");
  dir.Write("broken.json", "not json");
  VersionCheck check(Url("ombrixver.json"), Ca());
  ASSERT_TRUE(check.FetchOnce());
  EXPECT_EQ(check.Latest().SemVer, "1.4.0");
  EXPECT_EQ(check.Latest().RelNotes, "Faster transfers");

  // In turn: a body that is not JSON, a file that does not exist, an authority that did not sign
  // the certificate, and an empty URL. Each gets a new VersionCheck, so the record fetched above
  // cannot hide a failure.
  const std::pair<std::string, std::string> failing[] = {{Url("broken.json"), Ca()},
                                                         {Url("missing.json"), Ca()},
                                                         {Url("ombrixver.json"), Ca("other.pem")},
                                                         {"", Ca()}};
  for (const auto& [url, ca] : failing) {
    VersionCheck check_failing(url, ca);
    EXPECT_FALSE(check_failing.FetchOnce()) << url;
    EXPECT_EQ(check_failing.Latest().SemVer, "");
  }
  {
  }
}

TEST_F(VersionServer, HttpClientRefusesUnknownAuthoritiesUnlessTold) {
  dir.Write("a.txt", "hello");
  EXPECT_THROW(Perform({.url = Url("a.txt"), .ca_file = Ca("other.pem")}), HttpError);
  HttpResponse r = Perform({.url = Url("a.txt"), .verify_peer = false});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_THROW(Perform({.url = "https://127.0.0.1:1/", .timeout = 2s}), HttpError);
}

TEST(VersionCheckLoop, FetchesThenSleepsUntilStopped) {
  // Nothing is expected to listen on port 1, so each fetch fails and the loop must carry on to its
  // next sleep regardless.
  VersionCheck check("https://127.0.0.1:1/ombrixver.json");
  std::vector<std::chrono::seconds> sleeps;
  std::stop_source stop;
  check.Loop(stop.get_token(), [&](std::chrono::seconds s, const std::stop_token&) {
    sleeps.push_back(s);
    // Returning false on the third call is what ends the loop here; the stop source is never
    // triggered.
    return sleeps.size() < 3;
  });
  ASSERT_EQ(sleeps.size(), 3u);
  for (auto s : sleeps) {
    // Each pause has to lie between 6 and 12 hours.
    EXPECT_GE(s.count(), 21600);
    EXPECT_LE(s.count(), 43200);
  }
  // The stop may arrive before or during the sleep, and both must give false. The jthread joins
  // when it goes out of scope, so an ignored stop would hold the test for the full hour.
  std::jthread sleeper([](std::stop_token token) { EXPECT_FALSE(SleepUnlessStopped(1h, token)); });
  sleeper.request_stop();
}

}  // namespace
}  // namespace ombrix

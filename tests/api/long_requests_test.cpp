// Long requests are served on threads of their own: while as many of them as there are
// request threads (and more) are in progress, every other request is still answered.
#include "api/long_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "api/https_server.h"
#include "api/https_test_support.h"

namespace ombrix::api {
namespace {

using namespace testing;

// A gate that long handlers wait at until the test opens it; it counts who arrived.
class Gate {
 public:
  // Counts the caller as arrived before blocking, so a test can see that a handler is being held.
  // The single condition variable serves both sides: `notify_all` wakes `AwaitArrivals` and the
  // other held handlers alike, and each rechecks its own condition.
  void Wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns false if fewer than `n` callers arrive within 10 seconds, so a request that never
  // reaches its handler fails the test instead of hanging it.
  bool AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Nothing closes the gate again: later calls to `Wait` still count as arrivals but return at
  // once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Total arrivals so far, never lowered when a handler leaves. It equals the number of handlers
  // held at once only while the gate is closed.
  int arrived_ = 0;
  bool open_ = false;
};

class LongRequestsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one RSA key pair rather than generating one
  // each.
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    MakeCertificate(certs_->path(), "rsa", "rsa:2048");
  }
  static void TearDownTestSuite() { delete certs_; }

  LongRequestsTest() {
    router_.Add("POST", "/v1/adm/syntaxchecker", {}, [this](Context& ctx) {
      gate_.Wait();
      ctx.response.body = "checked";
    });
    router_.Add("GET", "/init", {}, [](Context& ctx) { ctx.response.body = "quick"; });
  }
  ~LongRequestsTest() override { gate_.Open(); }

  // The two arguments set how many long requests run at once and how many more may wait; the
  // ordinary request threads stay fixed at 2.
  HttpsServerOptions Options(int long_threads, int long_queue) {
    HttpsServerOptions options;
    options.cert_file = certs_->path() / "rsa.crt";
    options.key_file = certs_->path() / "rsa.key";
    options.threads = 2;
    options.long_request = IsLongRequest;
    options.long_request_threads = long_threads;
    options.long_request_queue = long_queue;
    return options;
  }
  // Turns an `HttpError` into an empty response, so a failed call made through `std::async` shows
  // up as a wrong status rather than an exception from `get()`. The server's own certificate
  // doubles as the CA file.
  HttpResponse Send(const RunningServer& server, const std::string& method, const std::string& target) {
    try {
      return Perform({.method = method,
                      .url = server.Url(target),
                      .body = "{}",
                      .timeout = 20s,
                      .ca_file = (certs_->path() / "rsa.crt").string()});
    } catch (const HttpError&) {
      return {};  // status 0: no answer in time
    }
  }

  static TempDir* certs_;
  Router router_;
  Gate gate_;
};

TempDir* LongRequestsTest::certs_ = nullptr;

TEST_F(LongRequestsTest, OtherRequestsAreAnsweredWhileLongOnesOccupyMoreThanEveryRequestThread) {
  // With 2 long threads and 8 queue places, six long requests all fit: 2 are held at the gate and
  // up to 4 wait, so none should be refused.
  RunningServer server(router_, Options(2, 8));
  // Declared after `server` so that it is destroyed first: futures from `std::async` block until
  // their calls finish, and those calls use `server` by reference.
  std::vector<std::future<HttpResponse>> checks;
  for (int i = 0; i < 6; ++i)  // three times the request threads
    checks.push_back(
        std::async(std::launch::async, [&] { return Send(server, "POST", "/v1/adm/syntaxchecker"); }));
  ASSERT_TRUE(gate_.AwaitArrivals(2));
  HttpResponse quick = Send(server, "GET", "/init");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(gate_.Arrived(), 2) << "more long requests at once than their threads";
  // Must come before the `get()` calls, since the held requests can't finish while the gate is
  // closed.
  gate_.Open();
  for (auto& check : checks) {
    HttpResponse r = check.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "checked");
  }
}

TEST_F(LongRequestsTest, LongRequestsBeyondThreadsAndQueueAreRefusedAtOnce) {
  RunningServer server(router_, Options(1, 0));
  auto first = std::async(std::launch::async, [&] { return Send(server, "POST", "/v1/adm/syntaxchecker"); });
  // The first request must hold the only long thread before the second is sent; otherwise the
  // second could take that thread itself and wait at the gate.
  ASSERT_TRUE(gate_.AwaitArrivals(1));
  HttpResponse refused = Send(server, "POST", "/v1/adm/syntaxchecker");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("try again later"), std::string::npos);
  EXPECT_EQ(Send(server, "GET", "/init").status, 200);
  gate_.Open();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Send(server, "POST", "/v1/adm/syntaxchecker").status, 200) << "the slot is free again";
}

// A listing counts as long only at its exact path: `/v1/adm/jobs` is long, `/v1/adm/jobs/abc` is
// not, for GET and DELETE alike.
TEST(IsLongRequest, NamesTheSyntaxChecksAndTheListings) {
  struct Case {
    const char* method;
    const char* path;
    bool long_request;
  };
  const Case cases[] = {
      {"POST", "/v1/adm/jobs", true},
      {"POST", "/v1/jobs", true},
      {"POST", "/v1/adm/syntaxchecker", true},
      {"GET", "/v1/adm/jobs", true},
      {"DELETE", "/v1/adm/jobs", true},
      {"GET", "/v1/adm/scripts", true},
      {"GET", "/v1/adm/cronjobs", true},
      {"GET", "/v1/adm/administrators", true},
      {"GET", "/v1/adm/apikeys", true},
      {"GET", "/v1/adm/secrets", true},
      {"GET", "/init", false},
      {"POST", "/init", false},
      {"GET", "/login", false},
      {"GET", "/v1/adm/jobs/abc", false},
      {"DELETE", "/v1/adm/jobs/abc", false},
      {"GET", "/v1/jobs/abc", false},
      {"GET", "/v1/adm/gauges", false},
      {"GET", "/v1/adm/scripts/abc", false},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    EXPECT_EQ(IsLongRequest(request), c.long_request) << c.method << " " << c.path;
  }
}

// The limit is inclusive: exactly `kShortLiveJobList` live jobs is still short, one more is long.
// The live count matters only for a GET whose `maxstatus` keeps ended jobs out; with a missing or
// non-numeric `maxstatus`, or with DELETE, the request is long even at 0 live jobs.
TEST(IsLongRequestNow, ALiveJobListIsShortWhileFewJobsAreLive) {
  struct Case {
    const char* method;
    const char* query;
    std::int64_t live;
    bool long_request;
  };
  const Case cases[] = {
      {"GET", "maxstatus=2", 0, false},
      {"GET", "minstatus=1&maxstatus=2", kShortLiveJobList, false},
      {"GET", "maxstatus=0", 5, false},
      {"GET", "maxstatus=2", kShortLiveJobList + 1, true},  // a long queue of waiting jobs
      {"GET", "maxstatus=100", 0, true},                    // ended jobs: the whole registry
      {"GET", "", 0, true},
      {"GET", "maxstatus=two", 0, true},
      {"DELETE", "maxstatus=2", 0, true},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = "/v1/adm/jobs";
    request.query = c.query;
    EXPECT_EQ(IsLongRequestNow(request, c.live), c.long_request)
        << c.method << " ?" << c.query << " " << c.live;
  }
}

}  // namespace
}  // namespace ombrix::api

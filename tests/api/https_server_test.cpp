/*
 * Runs the HTTPS server on loopback and checks what clients see on the wire: framing, connection
 * reuse, size limits, timeouts, shutdown and failures to listen. A test adjusts the options,
 * starts a RunningServer on the fixture's router and talks to it in one of three ways. Perform
 * makes a single request, CurlConnection keeps its connection so that reuse can be counted, and
 * RawTlsExchange sends bytes that a proper client would not. ClientAddress is also tested alone,
 * without a server.
 */
#include "api/https_server.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "api/https_test_support.h"
#include "api/ocsp_staple.h"

namespace ombrix::api {
namespace {

using namespace testing;

// A router with a few handlers, behind a server on loopback, with a certificate made
// once for all tests.
class HttpsServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the class, so the cost of making keys is not paid per test.
  // The directory is held by a static pointer and lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    MakeCertificate(certs_->path(), "rsa", "rsa:2048");
    // Gives ListenReportsWhatFailed a key that does not belong to the rsa certificate.
    MakeCertificate(certs_->path(), "ec", "ec");
  }
  static void TearDownTestSuite() { delete certs_; }

  HttpsServerTest() {
    // Writes what the server handed over into the body, so a test can read the parsed method,
    // path, query and both addresses from the answer.
    auto describe = [](Context& ctx) {
      ctx.response.status = 200;
      ctx.response.headers.Set("Content-Type", "text/plain");
      ctx.response.body = ctx.request.method + " " + ctx.request.path + " q=" + ctx.request.query +
                          " client=" + ctx.client_address + " peer=" + ctx.request.remote_address;
    };
    router_.Add("GET", "/hello", {}, describe);
    // Sets a body for HEAD as well; the server has to drop it and still announce its length.
    router_.Add("HEAD", "/hello", {}, describe);
    router_.Add("POST", "/echo", {}, [](Context& ctx) {
      ctx.response.status = 201;
      ctx.response.body = ctx.request.body;
    });
    router_.Add("GET", "/throw", {}, [](Context&) -> void { throw std::runtime_error("handler failed"); });
    router_.Add("GET", "/close", {}, [](Context& ctx) {
      ctx.response.headers.Set("Connection", "close");
      ctx.response.body = "bye";
    });
    router_.Add("GET", "/slow", {}, [this](Context& ctx) {
      // Tells the test that the handler is running. A promise can be set once, so a test may
      // request /slow a single time.
      slow_entered_.set_value();
      std::this_thread::sleep_for(slow_for_);
      ctx.response.body = "done";
    });
  }

  static HttpsServerOptions Options(const std::string& cert = "rsa") {
    HttpsServerOptions options;
    options.cert_file = certs_->path() / (cert + ".crt");
    options.key_file = certs_->path() / (cert + ".key");
    return options;
  }
  // The certificate is self-signed and therefore serves as its own authority. Clients trust the
  // rsa one, which is also the default of Options.
  static std::string Ca() { return (certs_->path() / "rsa.crt").string(); }
  static HttpResponse Get(const RunningServer& server, const std::string& target, HttpHeaders headers = {}) {
    return Perform({.url = server.Url(target), .headers = std::move(headers), .ca_file = Ca()});
  }

  static TempDir* certs_;
  // Servers are local to the tests, so they are gone before the router, the promise and the delay
  // that the handlers use.
  Router router_;
  std::promise<void> slow_entered_;
  // Well inside the 10 s that one shutdown test allows; the other raises it to outlast its limit.
  std::chrono::milliseconds slow_for_{700};
};

TempDir* HttpsServerTest::certs_ = nullptr;

// Compares names without regard to letter case, as HTTP requires, and returns the first match. A
// missing header and an empty one both give an empty string.
std::string HeaderOf(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

TEST_F(HttpsServerTest, HandsRequestsToTheRouterAndFramesItsAnswers) {
  RunningServer server(router_, Options());
  ASSERT_EQ(server.listen().failure, ListenFailure::kNone) << server.listen().error;
  const std::string hello = "GET /hello q=a=1&b=2 client=127.0.0.1 peer=127.0.0.1";
  // The HEAD route describes itself, so its body is one byte longer than the one for GET. The
  // expected Content-Length thus shows that it was measured on the HEAD answer.
  const std::string head = "HEAD" + hello.substr(3);
  struct Case {
    const char* name;
    HttpRequest request;
    long status;
    std::string body;
    std::string content_length;
  };
  // An exception from a handler becomes a 500 with an empty body, so its text does not reach the
  // client. The 23 of the last case is the length of {"message":"Not found"}.
  const Case cases[] = {
      {"query", {.url = server.Url("/hello?a=1&b=2")}, 200, hello, std::to_string(hello.size())},
      {"forwarded-for ignored without proxed",
       {.url = server.Url("/hello?a=1&b=2"), .headers = {{"X-Forwarded-For", "10.9.8.7"}}},
       200,
       hello,
       std::to_string(hello.size())},
      {"body", {.method = "POST", .url = server.Url("/echo"), .body = "payload"}, 201, "payload", "7"},
      {"head keeps the length, drops the body",
       {.method = "HEAD", .url = server.Url("/hello?a=1&b=2")},
       200,
       "",
       std::to_string(head.size())},
      {"handler exception", {.url = server.Url("/throw")}, 500, "", "0"},
      {"no route", {.url = server.Url("/nowhere")}, 404, R"({"message":"Not found"})", "23"},
  };
  // Taken by value because ca_file is filled in on the copy.
  for (Case c : cases) {
    c.request.ca_file = Ca();
    HttpResponse answer = Perform(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(HeaderOf(answer.headers, "Content-Length"), c.content_length) << c.name;
    EXPECT_FALSE(HeaderOf(answer.headers, "Date").empty()) << c.name;
  }
}

TEST_F(HttpsServerTest, TakesTheClientAddressFromProxyHeadersWhenProxed) {
  HttpsServerOptions options = Options();
  options.proxed = true;
  RunningServer server(router_, options);
  // The proxy appended 10.0.0.1; the client itself wrote 10.9.8.7.
  EXPECT_EQ(Get(server, "/hello", {{"X-Forwarded-For", " 10.9.8.7 , 10.0.0.1"}}).body,
            "GET /hello q= client=10.0.0.1 peer=127.0.0.1");
  // Without proxy headers the address of the connection is used, even when `proxed` is set.
  EXPECT_EQ(Get(server, "/hello").body, "GET /hello q= client=127.0.0.1 peer=127.0.0.1");
}

// With `proxed` the connection comes from the proxy (192.0.2.1), which appends the
// address it was called from to X-Forwarded-For; whatever stands left of that entry the
// client wrote itself and must not become its address.
TEST(ClientAddress, TakesTheEntryTheTrustedProxyAppended) {
  struct Case {
    bool proxed;
    std::vector<const char*> forwarded_for;  // one element per header field
    const char* real_ip;                     // nullptr: no header
    const char* expected;
  };
  const Case cases[] = {
      {false, {"10.0.0.1"}, "10.0.0.2", "192.0.2.1"},
      {true, {" 10.0.0.1 , 10.0.0.9"}, "10.0.0.2", "10.0.0.9"},
      {true, {"10.0.0.1"}, nullptr, "10.0.0.1"},
      {true, {" , 10.0.0.9"}, " 10.0.0.2 ", "10.0.0.9"},
      // The client's own header field comes first, the proxy's second.
      {true, {"6.6.6.6", "10.0.0.9"}, nullptr, "10.0.0.9"},
      {true, {"6.6.6.6, 7.7.7.7", " 10.0.0.9 , "}, "10.0.0.2", "10.0.0.2"},
      // The proxy naming itself is skipped.
      {true, {"6.6.6.6, 10.0.0.9, 192.0.2.1"}, nullptr, "10.0.0.9"},
      {true, {"192.0.2.1"}, nullptr, "192.0.2.1"},
      // An empty last entry is no address, and the one left of it the client wrote.
      {true, {"6.6.6.6, "}, "10.0.0.2", "10.0.0.2"},
      {true, {"6.6.6.6,"}, nullptr, "192.0.2.1"},
      {true, {}, "\t10.0.0.2", "10.0.0.2"},
      {true, {""}, "  ", "192.0.2.1"},
      {true, {}, nullptr, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    Request request;
    request.remote_address = "192.0.2.1";
    // Collects the header fields for the failure message, in brackets so that empty ones and
    // blanks stay visible.
    std::string shown;
    for (const char* field : c.forwarded_for) {
      request.headers.Add("X-Forwarded-For", field);
      shown += std::string("[") + field + "]";
    }
    if (c.real_ip) request.headers.Add("X-Real-Ip", c.real_ip);
    EXPECT_EQ(ClientAddress(request, c.proxed), c.expected)
        << c.proxed << " " << shown << " " << (c.real_ip ? c.real_ip : "-");
  }
}

TEST_F(HttpsServerTest, KeepsConnectionsAliveUntilAskedToClose) {
  RunningServer server(router_, Options());
  CurlConnection client(Ca());
  std::vector<long> opened;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.Perform("GET", server.Url("/hello"));
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.Header("Connection"), "");
    opened.push_back(answer.new_connections);
  }
  // new_connections counts those opened for one request: the first request opens one and the other
  // two reuse it.
  EXPECT_EQ(opened, (std::vector<long>{1, 0, 0}));

  // The client's request to close, and the handler's, both end the connection.
  auto asked = client.Perform("GET", server.Url("/hello"), "", {{"Connection", "close"}});
  EXPECT_EQ(asked.Header("Connection"), "close");
  auto told = client.Perform("GET", server.Url("/close"));
  // A new connection, because the previous answer ended the old one. The next request opens
  // another in turn, since the handler asked for this one to close.
  EXPECT_EQ(told.new_connections, 1);
  EXPECT_EQ(told.Header("Connection"), "close");
  EXPECT_EQ(client.Perform("GET", server.Url("/hello")).new_connections, 1);

  // HTTP/1.0 closes unless it asks for keep-alive.
  RawAnswer old = RawTlsExchange(server.port(), "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.closed_by_server);
  // rfind with position 0 looks at the start of the text alone, so this checks that the answer
  // begins with the status line.
  EXPECT_EQ(old.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << old.bytes;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// With a cap of 2 the second answer announces the close, so a client knows in time and opens a new
// connection for its third request.
TEST_F(HttpsServerTest, AnswersPipelinedRequestsInOrderUpToTheCap) {
  HttpsServerOptions options = Options();
  options.max_requests_per_connection = 2;
  RunningServer server(router_, options);

  CurlConnection client(Ca());
  std::vector<long> opened;
  std::vector<std::string> connection;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.Perform("GET", server.Url("/hello"));
    opened.push_back(answer.new_connections);
    connection.push_back(answer.Header("Connection"));
  }
  EXPECT_EQ(opened, (std::vector<long>{1, 0, 1}));
  EXPECT_EQ(connection, (std::vector<std::string>{"", "close", ""}));

  const std::string request = "GET /hello?n=N HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string three;
  // The first capital N in the request is the placeholder after "n=", so the three copies differ
  // in their query alone.
  for (char n : {'1', '2', '3'}) three += std::string(request).replace(request.find('N'), 1, 1, n);
  // The three requests go out together. The first two are answered in order, and the third is
  // dropped with the connection because the cap is reached.
  RawAnswer answer = RawTlsExchange(server.port(), three);
  EXPECT_TRUE(answer.closed_by_server);
  EXPECT_EQ(Count(answer.bytes, "HTTP/1.1 200 OK"), 2u) << answer.bytes;
  EXPECT_LT(answer.bytes.find("q=n=1"), answer.bytes.find("q=n=2"));
  EXPECT_EQ(answer.bytes.find("q=n=3"), std::string::npos);
}

TEST_F(HttpsServerTest, RefusesBodiesOverTheLimitBeforeReadingThem) {
  HttpsServerOptions options = Options();
  options.body_limit = 1024;
  RunningServer server(router_, options);
  struct Case {
    const char* name;
    std::size_t size;
    HttpHeaders headers;
    long status;
  };
  // The limit is inclusive: 1024 bytes pass and 1025 do not. The chunked cases announce no length,
  // so the server can find out about the excess only while it reads.
  const Case cases[] = {
      {"at the limit", 1024, {}, 201},
      {"one byte over", 1025, {}, 413},
      {"far over", 4u << 20, {}, 413},
      {"waits for 100-continue, fits", 1000, {{"Expect", "100-continue"}}, 201},
      {"waits for 100-continue, too large", 64u << 10, {{"Expect", "100-continue"}}, 413},
      {"chunked, fits", 1000, {{"Transfer-Encoding", "chunked"}}, 201},
      {"chunked, too large", 64u << 10, {{"Transfer-Encoding", "chunked"}}, 413},
  };
  for (const Case& c : cases) {
    std::string body(c.size, 'b');
    HttpResponse answer;
    // A server that closes while a large body is still arriving can reset the connection and lose
    // its answer. Requiring that nothing is thrown makes sure the 413 reaches the client.
    ASSERT_NO_THROW(answer = Perform({.method = "POST",
                                      .url = server.Url("/echo"),
                                      .headers = c.headers,
                                      .body = body,
                                      .ca_file = Ca()}))
        << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 201) {
      EXPECT_EQ(answer.body, body) << c.name;
    } else {
      EXPECT_EQ(answer.body, R"({"message":"Request Entity Too Large"})") << c.name;
      // The connection has to end here, since unread body bytes on it would otherwise be taken for
      // the next request.
      EXPECT_EQ(HeaderOf(answer.headers, "Connection"), "close") << c.name;
    }
  }
  // A refused body costs its own connection; the server goes on serving others.
  EXPECT_EQ(Get(server, "/hello").status, 200);
}

TEST_F(HttpsServerTest, RefusesOversizedHeadersAndMalformedRequests) {
  HttpsServerOptions options = Options();
  options.header_limit = 4096;
  RunningServer server(router_, options);
  // 8000 bytes in one field exceed the limit of 4096 on their own, while the 3000 below leave room
  // for the request line and the other headers.
  HttpResponse big = Get(server, "/hello", {{"X-Big", std::string(8000, 'h')}});
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, R"({"message":"Request Header Fields Too Large"})");
  EXPECT_EQ(Get(server, "/hello", {{"X-Fits", std::string(3000, 'h')}}).status, 200);

  // A line that is no request, two lengths that contradict each other, and a chunk size that is
  // not hexadecimal.
  const std::string malformed[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
  };
  for (const std::string& bytes : malformed) {
    RawAnswer answer = RawTlsExchange(server.port(), bytes);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bytes << "\n" << answer.bytes;
    EXPECT_TRUE(answer.closed_by_server) << bytes;
  }
}

// A body framed by a transfer coding other than chunked has no length the service and a
// proxy in front of it would agree on. Read as empty, it would be served as a second
// request on the same connection: refused, and the connection closed, instead.
TEST_F(HttpsServerTest, RefusesTransferCodingsItCannotFrame) {
  RunningServer server(router_, Options());
  // Placed right behind the headers of the refused requests. If the body were read as empty, this
  // would be answered as a request of its own, with "smuggled" in the body.
  const std::string smuggled = "GET /hello?smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // A '|' splits the codings over several header fields and a comma stays inside one:
  // "gzip|chunked" gives two Transfer-Encoding fields, "gzip, chunked" a single one. Both forms
  // mean the same list and must get the same answer.
  auto post = [&](const std::string& codings) {
    std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\n";
    std::size_t start = 0;
    for (std::size_t bar; (bar = codings.find('|', start)) != std::string::npos; start = bar + 1)
      head += "Transfer-Encoding: " + codings.substr(start, bar - start) + "\r\n";
    return head + "Transfer-Encoding: " + codings.substr(start) + "\r\n\r\n" + smuggled;
  };
  struct Case {
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {post("gzip"), "HTTP/1.1 400 Bad Request\r\n"},
      {post("identity"), "HTTP/1.1 400 Bad Request\r\n"},
      {post("chunked, gzip"), "HTTP/1.1 400 Bad Request\r\n"},
      {post(" "), "HTTP/1.1 400 Bad Request\r\n"},
      {post("gzip|x"), "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request\r\n"},
      // Chunked last, so the framing is known, but a coding the service does not decode.
      {post("gzip, chunked"), "HTTP/1.1 501 Not Implemented\r\n"},
      {post("gzip|chunked"), "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const Case& c : cases) {
    RawAnswer answer = RawTlsExchange(server.port(), c.bytes);
    EXPECT_EQ(answer.bytes.rfind(c.status_line, 0), 0u) << c.bytes << "\n" << answer.bytes;
    // One status line in the whole exchange means that the bytes after the headers were not
    // served.
    EXPECT_EQ(Count(answer.bytes, "HTTP/1.1 "), 1u) << c.bytes << "\n" << answer.bytes;
    EXPECT_EQ(answer.bytes.find("smuggled"), std::string::npos) << c.bytes;
    EXPECT_TRUE(answer.closed_by_server) << c.bytes;
  }
  // Chunked alone, in any letter case, is the framing the service reads.
  RawAnswer chunked = RawTlsExchange(server.port(),
                                     "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n"
                                     "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.bytes.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << chunked.bytes;
  // Right after the blank line comes the plain text: the echo handler received the decoded body,
  // without the chunk size in front.
  EXPECT_NE(chunked.bytes.find("\r\n\r\nhello"), std::string::npos) << chunked.bytes;
}

TEST_F(HttpsServerTest, ClosesConnectionsThatStall) {
  HttpsServerOptions options = Options();
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  RunningServer server(router_, options);
  // The blank line that ends the headers is missing, so the header timeout applies and the
  // connection closes without an answer. The complete request below is answered first and then
  // runs into the idle timeout.
  RawAnswer half = RawTlsExchange(server.port(), "GET /hello HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(half.closed_by_server);
  EXPECT_EQ(half.bytes, "");
  RawAnswer idle = RawTlsExchange(server.port(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(idle.closed_by_server);
  EXPECT_EQ(Count(idle.bytes, "HTTP/1.1 200 OK"), 1u);
}

TEST_F(HttpsServerTest, ShutdownLetsTheRequestInProgressFinish) {
  RunningServer server(router_, Options());
  // An idle keep-alive connection must not hold the shutdown up.
  CurlConnection idle(Ca());
  ASSERT_EQ(idle.Perform("GET", server.Url("/hello")).status, 200);

  // Runs on a thread of its own, because Stop has to be called while the request is in progress.
  auto slow = std::async(std::launch::async, [&] { return Get(server, "/slow"); });
  // Without this wait Stop could come before the request has reached the handler, and the request
  // would be refused instead of finished.
  slow_entered_.get_future().wait();
  // True means the work ended within the limit: the handler needs 700 ms and may take 10 s.
  EXPECT_TRUE(server.Stop(10s));
  HttpResponse answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(HeaderOf(answer.headers, "Connection"), "close");
  EXPECT_EQ(server.served(), std::nullopt);
  // The listening port is gone after the stop, so a new request fails to connect.
  EXPECT_THROW(Get(server, "/hello"), HttpError);
}

TEST_F(HttpsServerTest, ShutdownGivesUpOnRequestsThatOutlastItsLimit) {
  // Set before the server starts, because the handler reads it on another thread. At 1500 ms it
  // outlasts the 100 ms given to Stop.
  slow_for_ = 1500ms;
  RunningServer server(router_, Options());
  auto slow = std::async(std::launch::async, [&] {
    // Whether the client still gets an answer or a broken connection depends on timing. Either is
    // accepted, so the value is not checked.
    try {
      return Get(server, "/slow").status;
    } catch (const HttpError&) {
      return 0L;
    }
  });
  slow_entered_.get_future().wait();
  EXPECT_FALSE(server.Stop(100ms));
  EXPECT_EQ(server.served(), std::nullopt);
  slow.wait();
}

TEST_F(HttpsServerTest, ListenReportsWhatFailed) {
  RunningServer running(router_, Options());
  ASSERT_EQ(running.listen().failure, ListenFailure::kNone);
  // A self-signed certificate names no OCSP responder: the service runs without a staple.
  EXPECT_EQ(running.listen().ocsp_warning, kOcspNoResponderOrIssuer);

  struct Case {
    const char* name;
    HttpsServerOptions options;
    ListenFailure failure;
  };
  // Each starts from working options and has one setting spoiled, so the reported failure can be
  // traced to that setting.
  HttpsServerOptions missing = Options(), mismatched = Options(), taken = Options(), foreign = Options();
  missing.cert_file = certs_->path() / "none.crt";
  mismatched.key_file = certs_->path() / "ec.key";
  // The first server has to stay up until the loop is done, since it is what occupies this port.
  taken.port = running.port();
  foreign.bind_address = "192.0.2.1";  // an address no interface here has
  const Case cases[] = {
      {"missing certificate", missing, ListenFailure::kTls},
      {"key of another certificate", mismatched, ListenFailure::kTls},
      {"port in use", taken, ListenFailure::kListener},
      {"address of no interface", foreign, ListenFailure::kListener},
  };
  for (const Case& c : cases) {
    // Uses HttpsServer itself and calls Listen without serving. The problem has to be reported in
    // the result, with a kind that separates certificate trouble from address trouble and a text
    // for the operator.
    HttpsServer server(c.options, router_);
    ListenResult result = server.Listen();
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::api

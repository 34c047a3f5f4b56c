// HttpCli, exercised through real script jobs against a Python HTTP(S) server on
// loopback (http_test_server.py) that echoes what it received.
#include "library/http_cli.h"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/library.h"
#include "script/job_runner.h"
#include "support/background_process.h"
#include "support/halted_job.h"
#include "support/process.h"
#include "support/script_job.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunScriptJob;
using testing::TempDir;
using Kind = script::ScriptOutcome::Kind;

// The helpers are called directly here, with no server. A canonical name has a capital at the
// start and after each hyphen and small letters elsewhere, so X-API-KEY becomes X-Api-Key. An
// underscore starts no new word, and a name with a space in it, which is not a valid header name,
// comes back unchanged.
TEST(HttpCliParts, CanonicalNamesAndBodyEncodings) {
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"content-type", "Content-Type"},
                                                        {"X-API-KEY", "X-Api-Key"},
                                                        {"www-authenticate", "Www-Authenticate"},
                                                        {"bad name", "bad name"},
                                                        {"x_under", "X_under"}}) {
    EXPECT_EQ(CanonicalHeaderName(in), out) << in;
  }
  // Only an object whose values are all strings is re-encoded: keys come out sorted, white space
  // goes, the last of two equal keys wins, and U+2028 stays an escape. A null value, a top-level
  // array or string, or text after the closing brace gives nullopt, which is different from the
  // empty object's valid result.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bodies = {
      {R"( {"z":"1", "a":"x\u2028y"} )", "{\"a\":\"x\\u2028y\",\"z\":\"1\"}"},
      {R"({"a":"1","a":"2"})", R"({"a":"2"})"},
      {R"({})", R"({})"},
      {R"({"a":null})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a":"1"} trailing)", std::nullopt},
  };
  for (const auto& [in, out] : bodies) EXPECT_EQ(ReencodeStringObject(in), out) << in;
  // Fields come out sorted by name, not in the order given. A space becomes a plus sign, so a real
  // plus must become %2B, while the tilde, dot, underscore and hyphen stay as they are.
  EXPECT_EQ(EncodeForm({{"b", "~x.y_z-"}, {"a b", "+/="}}), "a+b=%2B%2F%3D&b=~x.y_z-");
  EXPECT_EQ(EncodeForm({}), "");
}

// A test server; `tls` with a self-signed certificate for 127.0.0.1.
class TestServer {
 public:
  // Starts the Python server and returns once its address is known. The server gets the path of a
  // port file and writes its port there, so no fixed port is needed; with two more arguments,
  // certificate and key, it is the TLS server.
  explicit TestServer(bool tls) {
    std::vector<std::string> args = {"python3", OMBRIX_TEST_SERVER, (dir_.path() / "port").string()};
    if (tls) {
      auto made = RunProcess({"openssl", "req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=IP:127.0.0.1", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-keyout", "s.key", "-out", "s.crt"},
                             dir_.path());
      // ASSERT macros return from a void function and cannot be used in a constructor, so a failed
      // openssl run is reported by an exception that carries its error output. No server has been
      // started at this point.
      if (made.exit_code != 0) throw std::runtime_error("openssl failed: " + made.err);
      args.push_back((dir_.path() / "s.crt").string());
      args.push_back((dir_.path() / "s.key").string());
    }
    process_ = std::make_unique<BackgroundProcess>(args, dir_.path());
    // The port file serves as the ready signal. The loop polls every 25 ms and gives up after 200
    // rounds, about 5 seconds. The address can only be put together after it, because the port is
    // part of it.
    for (int i = 0; i < 200 && !fs::exists(dir_.path() / "port"); ++i) std::this_thread::sleep_for(25ms);
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + ReadFile(dir_.path() / "port");
  }
  const std::string& base() const { return base_; }

 private:
  // Declared before process_ and therefore destroyed after it: the folder with the port file,
  // certificate and key outlives the object that holds the server process.
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string base_;
};

// Both servers are started once and shared by the whole suite through static pointers, while every
// test runs its scripts as jobs of their own. TearDownTestSuite must delete them, since nothing
// else owns them.
class HttpCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new TestServer(false);
    tls_ = new TestServer(true);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }
  // Runs `source` with `B` bound to the plain server's and `S` to the TLS server's base
  // address; the run must end normally, silently and without LastError.
  static std::vector<std::string> Run(const std::string& source) {
    // LastError is set to a known word first, so that the check below notices a write of any kind.
    // B and S are constants in the scope of the source, which must not declare these two names
    // again at its top level.
    auto r = RunScriptJob("LastError = 'untouched'; const B = '" + plain_->base() + "', S = '" +
                          tls_->base() + "';\n" + source);
    // These checks do not stop the function: after a failed run the caller still gets what the
    // script had reported so far, and its own comparison adds to the message.
    EXPECT_EQ(r.outcome.kind, Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.last_error, "untouched");
    return r.seen;
  }
  static TestServer* plain_;
  static TestServer* tls_;
};
TestServer* HttpCliTest::plain_ = nullptr;
TestServer* HttpCliTest::tls_ = nullptr;

// The script helper `echo(result)`: the echoed request as an object, with `h(name)` for
// the value of a header (undefined when absent).
const char* kEcho = R"(
function echo(r) {
  const e = JSON.parse(r.BodyAsString());
  e.h = n => { const f = e.headers.find(p => p[0].toLowerCase() === n.toLowerCase()); return f && f[1]; };
  return e;
}
)";

TEST_F(HttpCliTest, DefaultRequestCarriesTheVersionedUserAgentAndNothingElse) {
  // String() turns a missing header into the word undefined, which is how the expected list shows
  // that Accept, Authorization and Cookie were not sent. Setting Accept leaves the default agent
  // in place; UserAgent replaces it.
  auto seen = Run(std::string(kEcho) + R"(
    const e = echo(new HttpCli().Url(B + '/echo').Get());
    seen(e.method); seen(e.h('User-Agent')); seen(String(e.h('Accept'))); seen(String(e.h('Authorization')));
    seen(String(e.h('Cookie')));
    const x = echo(new HttpCli().Url(B + '/echo').Accept('application/xml').Get());
    seen(x.h('Accept')); seen(x.h('User-Agent'));
    seen(echo(new HttpCli().Url(B + '/echo').UserAgent('probe/1').Get()).h('User-Agent'));
  )");
  const std::string agent = std::string("quendrall-ombrix/") + OMBRIX_VERSION;
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", agent, "undefined", "undefined", "undefined",
                                            "application/xml", agent, "probe/1"}));
}

TEST_F(HttpCliTest, BodyRules) {
  struct Case {
    std::string setup, body, type;
  };
  const std::vector<Case> cases = {
      {R"(.ReqBody('{"b":"<x>","a":"&"}'))", R"({"a":"\u0026","b":"\u003cx\u003e"})",
       "application/json; charset=utf-8"},
      {R"(.ReqBody('{"b":"1","a":2}'))", R"({"b":"1","a":2})", "application/octet-stream"},
      {R"(.ReqBody('plain text'))", "plain text", "application/octet-stream"},
      {R"(.FormField('z', 'a b&c').FormField('a', 'é').FormField('', 'x').FormField(null, 'y'))",
       "a=%C3%A9&z=a+b%26c", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    auto seen = Run(std::string(kEcho) + "const e = echo(new HttpCli().Url(B + '/echo')" + c.setup +
                    ".Post()); seen(e.body); seen(e.h('Content-Type'));");
    EXPECT_EQ(seen, (std::vector<std::string>{c.body, c.type})) << c.setup;
  }
  // Both body sources: nothing is sent, by any verb; HEAD sends neither body nor its type.
  auto seen = Run(std::string(kEcho) + R"(
    const both = new HttpCli().Url(B + '/echo').ReqBody('x').FormField('a', 'b');
    for (const r of [both.Get(), both.Post(), both.Put(), both.Patch(), both.Delete(), both.Head(), both.Do('GET')])
      seen(r.IsValid() + ' ' + r.StatusCode());
    const h = new HttpCli().Url(B + '/echo').ReqBody('{"a":"b"}').Head();
    seen(h.IsValid() + ' ' + h.StatusCode() + ' ' + h.BodyAsString().length);
  )");
  // One line for each of the seven requests of the client with two body sources, then the HEAD
  // request, which succeeds with an empty body.
  std::vector<std::string> expected(7, "false 0");
  expected.push_back("true 200 0");
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpCliTest, HeaderPrecedence) {
  struct Case {
    std::string setup, header, expected;
  };
  // Authorization is settled in steps: Basic credentials beat a bearer token, which beats the API
  // key, which beats a plain Header call. BasicAuth with an empty password does not count, so the
  // key is sent, under the Basic scheme. The value dTpw is the Base64 form of u:p. User-Agent and
  // Content-Type set through Header lose even to the default agent and to the type derived from
  // the body.
  const std::vector<Case> cases = {
      {".Header('authorization', 'mine').Bearer('tok')", "Authorization", "Bearer tok"},
      {".Header('Authorization', 'mine')", "Authorization", "mine"},
      {".ApiKey('k1').Bearer('tok').BasicAuth('u', 'p')", "Authorization", "Basic dTpw"},
      {".ApiKey('k1').BasicAuth('u', '')", "Authorization", "Basic k1"},
      {".ApiKey('k1').Bearer('tok')", "Authorization", "Bearer tok"},
      {".Header('user-agent', 'mine').Header('accept', 'a/b').Accept('c/d')", "Accept", "c/d"},
      {".Header('user-agent', 'mine')", "User-Agent", std::string("quendrall-ombrix/") + OMBRIX_VERSION},
      {".Header('x-custom-NAME', 'v1').Header('X-Custom-Name', 'v2')", "X-Custom-Name", "v2"},
      {".Header('content-type', 'text/x').ReqBody('raw')", "Content-Type", "application/octet-stream"},
      {".Header('X-Empty', '')", "X-Empty", ""},
  };
  for (const auto& c : cases) {
    // The filter ignores case and the line starts with the number of matches, so 1: shows that the
    // header arrived once and not in two spellings. The name is printed as received, which checks
    // that it was sent in canonical form.
    auto seen = Run(std::string(kEcho) + "const e = echo(new HttpCli().Url(B + '/echo')" + c.setup +
                    ".Put()); const f = e.headers.filter(p => p[0].toLowerCase() === '" + c.header +
                    "'.toLowerCase()); seen(f.length + ':' + (f[0] ? f[0][0] + '=' + f[0][1] : ''));");
    EXPECT_EQ(seen, (std::vector<std::string>{"1:" + c.header + "=" + c.expected})) << c.setup;
  }
}

TEST_F(HttpCliTest, VerbsAndDo) {
  // A line break or NUL in a header value, a space in a header name and a method with a space each
  // give an invalid result with status 0 instead of a request. The raw string hands the
  // backslashes to the script, which makes the control characters from them. Afterwards one client
  // serves eight requests, so a request must not use up its settings.
  auto seen = Run(std::string(kEcho) + R"(
    for (const bad of [c => c.Header('X-A', 'v\r\nX-Injected: 1'), c => c.Header('bad name', 'v'),
                       c => c.Bearer('t\n'), c => c.UserAgent('a\u0000b')]) {
      const r = bad(new HttpCli().Url(B + '/echo')).Get();
      seen(r.IsValid() + ' ' + r.StatusCode());
    }
    const m = new HttpCli().Url(B + '/echo').Do('GET /x');
    seen(m.IsValid() + ' ' + m.StatusCode());
    const c = new HttpCli().Url(B + '/echo');
    for (const r of [c.Get(), c.Post(), c.Put(), c.Patch(), c.Delete(), c.Do('GET'), c.Do('PROPFIND')])
      seen(echo(r).method);
    const u = c.Do();
    seen(u.IsValid() + ' ' + u.StatusCode());
  )");
  std::vector<std::string> expected(5, "false 0");
  // The last line belongs to Do() without a method: the server does answer, with 501, and an
  // answer with an error status is still a valid result.
  for (const char* line : {"GET", "POST", "PUT", "PATCH", "DELETE", "GET", "PROPFIND", "true 501"}) {
    expected.push_back(line);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpCliTest, ResultObject) {
  // A body can be read once, by either reader: after BodyAsString a second read gives an empty
  // text and BodyAsBytes no bytes, and the other way round. Headers() is a plain object with
  // canonical names, so looking up x-lower-case finds nothing.
  auto seen = Run(R"(
    const nf = new HttpCli().Url(B + '/status/404').Get();
    seen([nf.IsValid(), nf.StatusCode(), nf.ContentType(), nf.ContentLength()].join(' '));
    seen(nf.BodyAsString()); seen('[' + nf.BodyAsString() + ']'); seen(nf.BodyAsBytes().length);
    const b = new HttpCli().Url(B + '/status/200').Get();
    seen(b.BodyAsBytes().join(',')); seen(b.BodyAsBytes().length);
    const h = new HttpCli().Url(B + '/status/201').Get().Headers();
    seen(h['Content-Type'] + '|' + h['Content-Length'] + '|' + h['X-Lower-Case'] + '|' + h['x-lower-case']);
    const ch = new HttpCli().Url(B + '/chunked').Get();
    seen(ch.Encoding().join(',') + ' ' + ch.ContentLength() + ' ' + ch.BodyAsString());
    for (const bad of ['', 'http://', 'http://127.0.0.1:1/', 'ftp://[']) {
      const r = new HttpCli().Url(bad).Get();
      seen([r.IsValid(), r.StatusCode(), r.BodyAsString(), r.BodyAsBytes().length, r.ContentType(),
            r.ContentLength(), Object.keys(r.Headers()).length, r.Encoding().length, r.Cookies().length,
            r.BodySaveToFile('/nonexistent-dir/x')].join(' '));
    }
  )");
  std::vector<std::string> expected = {"true 404 text/plain 10",
                                       "status 404",
                                       "[]",
                                       "0",
                                       "115,116,97,116,117,115,32,50,48,48",
                                       "0",
                                       "text/plain|10|first|undefined",
                                       "chunked -1 hello world"};
  // The double spaces are the empty body and the empty content type in the joined list. Without an
  // answer the content length is 0, unlike the -1 of the chunked answer, whose length is not
  // known. Every accessor must work on such a result and not throw.
  for (int i = 0; i < 4; ++i) expected.push_back("false 0  0  0 0 0 0 false");
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpCliTest, Cookies) {
  auto seen = Run(R"(
    for (const c of new HttpCli().Url(B + '/cookies').Get().Cookies()) seen(JSON.stringify(c));
  )");
  const std::string empty_expires = R"("Expires":"","RawExpires":"")";
  // SameSite is 0 when absent, 1 when given without a value, 2 for lax and 3 for strict. MaxAge 0
  // means that the attribute is absent, so a Max-Age=0 in the header is reported as -1. Quotes are
  // taken off the value but stay in Raw. A date that cannot be read leaves Expires empty and is
  // kept in RawExpires and Unparsed, where an unknown attribute such as Flavor=mint also ends up.
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"({"Name":"plain","Value":"1","Path":"","Domain":"",)" + empty_expires +
              R"(,"MaxAge":0,"Secure":false,"HttpOnly":false,"SameSite":0,"Raw":"plain=1","Unparsed":[]})",
          R"({"Name":"quoted","Value":"two","Path":"/p","Domain":"example.com",)" + empty_expires +
              R"(,"MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":3,"Raw":"quoted=\"two\"; Path=/p; )"
              R"(Domain=example.com; Secure; HttpOnly; SameSite=Strict","Unparsed":[]})",
          R"({"Name":"aged","Value":"3","Path":"","Domain":"","Expires":"2037-10-21T07:28:00Z",)"
          R"("RawExpires":"Wed, 21 Oct 2037 07:28:00 GMT","MaxAge":60,"Secure":false,"HttpOnly":false,)"
          R"("SameSite":2,"Raw":"aged=3; Max-Age=60; Expires=Wed, 21 Oct 2037 07:28:00 GMT; )"
          R"(SameSite=lax; Flavor=mint","Unparsed":["Flavor=mint"]})",
          R"({"Name":"gone","Value":"","Path":"","Domain":"","Expires":"","RawExpires":"not a date",)"
          R"("MaxAge":-1,"Secure":false,"HttpOnly":false,"SameSite":1,)"
          R"("Raw":"gone=; Max-Age=0; Expires=not a date; SameSite","Unparsed":["Expires=not a date"]})",
      }));
}

TEST_F(HttpCliTest, RedirectsAreFollowedWithoutCarryingCookies) {
  auto seen = Run(std::string(kEcho) + R"(
    for (const code of [301, 302, 303, 307, 308]) {
      const r = new HttpCli().Url(B + '/redirect/' + code + '?to=/echo').ReqBody('data').Post();
      const e = echo(r);
      seen(code + ' ' + r.StatusCode() + ' ' + e.method + ' ' + e.body + ' ' + String(e.h('Cookie')));
    }
  )");
  // The status is that of the final answer. After 301, 302 and 303 the POST goes on as a GET
  // without its body, which leaves two spaces in the line; 307 and 308 repeat method and body.
  EXPECT_EQ(seen, (std::vector<std::string>{"301 200 GET  undefined", "302 200 GET  undefined",
                                            "303 200 GET  undefined", "307 200 POST data undefined",
                                            "308 200 POST data undefined"}));
}

TEST_F(HttpCliTest, CertificatesAreVerifiedUnlessTurnedOff) {
  // Both requests use the same client: the self-signed certificate makes the first one fail
  // without a status, and turning verification off afterwards is enough for the next one to
  // succeed.
  auto seen = Run(R"(
    const c = new HttpCli().Url(S + '/status/200');
    const before = c.Get();
    seen(before.IsValid() + ' ' + before.StatusCode());
    const after = c.InsecureSkipVerify().Timeout(10).Get();
    seen(after.IsValid() + ' ' + after.StatusCode() + ' ' + after.BodyAsString());
  )");
  EXPECT_EQ(seen, (std::vector<std::string>{"false 0", "true 200 status 200"}));
}

TEST_F(HttpCliTest, TimeoutCoversTheWholeExchange) {
  const auto start = std::chrono::steady_clock::now();
  auto seen = Run(R"(
    const slow = new HttpCli().Url(B + '/trickle').Timeout(1).Get();
    seen(slow.IsValid() + ' ' + slow.StatusCode() + ' [' + slow.BodyAsString() + ']');
    const hang = new HttpCli().Url(S + '/hang').InsecureSkipVerify().Timeout(1).Get();
    seen(hang.IsValid() + ' ' + hang.StatusCode());
    const none = new HttpCli().Url(B + '/status/200').Timeout(0).Get();
    seen(none.IsValid() + ' ' + none.BodyAsString());
  )");
  // For the slow body the head arrives in time, so the result stays valid with status 200, but the
  // deadline then ends the read and the part already received is not returned. Without a head
  // there is no status at all. Timeout(0) does not expire at once.
  EXPECT_EQ(seen, (std::vector<std::string>{"true 200 []", "false 0", "true status 200"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A halt or the service's shutdown ends a wait for the head and a body read alike; the
// script sees an invalid result or an empty body (the job runner then halts the script).
TEST_F(HttpCliTest, HaltInterruptsARequestInFlight) {
  struct Row {
    std::string path;
    bool shutdown;
    std::string expected;
  };
  for (const Row& row : {Row{"/hang", false, "false 0"}, Row{"/hang", true, "false 0"},
                         Row{"/trickle", false, "true 0"}, Row{"/trickle", true, "true 0"}}) {
    const auto start = std::chrono::steady_clock::now();
    // Run() is not used because it expects a normal end, and these jobs are halted. The job gets
    // an explicit ID, the same one that the callback stores in the halt registry.
    auto r = RunScriptJob("const r = new HttpCli().Url('" + plain_->base() + row.path +
                              "').Get(); seen(r.IsValid() + ' ' + r.BodyAsString().length);",
                          "TESTJOB", [&row](ProcessState& p) {
                            // The pause gives the script time to send its request and reach the
                            // wait; an earlier halt would not test an interrupted transfer.
                            std::this_thread::sleep_for(300ms);
                            if (row.shutdown) {
                              p.shutdown.Set();
                            } else {
                              p.halts.Store("TESTJOB");
                            }
                          });
    // On /hang no head ever came, so the result is invalid. On /trickle Get() had already returned
    // a valid result and only the read of the body was cut short.
    EXPECT_EQ(r.seen, std::vector<std::string>{row.expected}) << row.path << " " << row.shutdown;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Hang guard for the service's job path: a pool job waiting for an answer that never
// comes is halted through the registry and ends Halted promptly.
TEST_F(HttpCliTest, AHaltOfAPoolJobWaitingForAnAnswerEndsItPromptly) {
  auto halted =
      testing::HaltWhileWaiting("Log('waiting'); new HttpCli().Url('" + plain_->base() + "/hang').Get();",
                                300ms);  // inside the wait for the head
  EXPECT_LT(halted.took, 3s);
  EXPECT_EQ(halted.status, "Halted");
}

TEST_F(HttpCliTest, ReplacedMetaEndsTheRun) {
  // The metadata is replaced by a foreign object, removed, or overwritten with one of its own
  // properties. In each case the next method call ends the run for good: the catch block in the
  // script is not reached, so nothing is seen.
  for (const std::string replace : {"c._meta = {};", "delete c._meta;", "c._meta = new HttpCli()._meta.x;"}) {
    auto r = RunScriptJob("const c = new HttpCli(); " + replace +
                          " try { c.Url('x'); } catch (e) { seen('caught'); }");
    EXPECT_EQ(r.outcome.kind, Kind::Ended) << replace;
    EXPECT_EQ(r.outcome.text, "HTTP call metadata is not of type *httpCallMeta");
    EXPECT_TRUE(r.seen.empty());
  }
}

TEST_F(HttpCliTest, BodySaveToFileStreamsInFixedMemory) {
  TempDir dir;
  constexpr long long kBytes = 1LL << 30;
  rusage before{};
  // ru_maxrss is a high-water mark that never falls, so memory used by earlier tests is already in
  // the first reading and the difference is the growth during this download. RUSAGE_SELF leaves
  // out the Python server, which is a child process.
  getrusage(RUSAGE_SELF, &before);
  auto seen = Run("const r = new HttpCli().Url(S + '/bytes/" + std::to_string(kBytes) +
                  "').InsecureSkipVerify().Get(); seen(r.ContentLength()); seen(r.BodySaveToFile('" +
                  (dir.path() / "big").string() + "')); seen(r.BodySaveToFile('" +
                  (dir.path() / "again").string() + "'));");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(kBytes), "true", "true"}));
  EXPECT_EQ(fs::file_size(dir.path() / "big"), static_cast<std::uintmax_t>(kBytes));
  // The second save finds the body already consumed. It still reports true and creates the file,
  // with nothing in it.
  EXPECT_EQ(fs::file_size(dir.path() / "again"), 0u);
  // The peak resident size grows by far less than the body (kilobytes in ru_maxrss).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

}  // namespace
}  // namespace ombrix::library

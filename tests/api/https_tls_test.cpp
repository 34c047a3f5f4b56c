// The TLS face of the HTTPS service as real clients see it: openssl s_client for each
// protocol, suite, group and ALPN rule, an OCSP responder for the staple, and
// testssl.sh for an outside audit.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "api/https_test_support.h"
#include "api/ocsp_staple.h"
#include "support/background_process.h"

namespace ombrix::api {
namespace {

using namespace testing;
using ombrix::testing::ReadFile;

// The route table is returned by value, and each test keeps it in a local declared before its
// RunningServer. Locals are destroyed in reverse order, so the router outlives the server that was
// given a reference to it.
Router HelloRouter() {
  Router router;
  router.Add("GET", "/", {}, [](Context& ctx) { ctx.response.body = "hello"; });
  return router;
}

// The output joins stdout and stderr, because s_client prints the negotiated session on one and
// alerts on the other, and a test searches for either kind of text.
struct Handshake {
  bool connected = false;
  std::string output;
};

// openssl s_client against 127.0.0.1:port with `args`; it ends after the handshake
// because its input is empty.
Handshake SClient(int port, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> command = {
      "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost"};
  command.insert(command.end(), args.begin(), args.end());
  // The system's OpenSSL configuration may forbid old protocols in the client too;
  // the refusal under test must come from the server.
  auto run = RunProcess(command, cwd, {{"OPENSSL_CONF", "/dev/null"}});
  // A failed handshake makes s_client exit with a nonzero code, so the exit code alone decides
  // whether the client connected.
  return {run.exit_code == 0, run.out + run.err};
}

// The expected text is checked for refusals as well as successes, so a refused case also has to
// fail for the expected reason, not merely fail.
struct TlsCase {
  const char* key;  // "rsa" or "ec": the certificate's key type
  std::vector<std::string> args;
  bool connects;
  const char* shows;  // text the client prints
};

// Key generation is slow, so the two certificates are made once for the whole suite and the tests
// only read them. The directory sits behind a static pointer because SetUpTestSuite runs before
// any fixture object exists.
class HttpsTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    MakeCertificate(certs_->path(), "rsa", "rsa:2048");
    MakeCertificate(certs_->path(), "ec", "ec");
  }
  static void TearDownTestSuite() { delete certs_; }
  // The key is the base name given to MakeCertificate: "ec" selects ec.crt and ec.key. The port is
  // left alone here because RunningServer overwrites it with 0.
  static HttpsServerOptions Options(const std::string& key) {
    HttpsServerOptions options;
    options.cert_file = certs_->path() / (key + ".crt");
    options.key_file = certs_->path() / (key + ".key");
    return options;
  }
  static TempDir* certs_;
};

TempDir* HttpsTlsTest::certs_ = nullptr;

TEST_F(HttpsTlsTest, OffersOnlyTheConfiguredProtocolsSuitesGroupsAndAlpn) {
  Router router = HelloRouter();
  // Each server presents one certificate, and the ECDHE-RSA and ECDHE-ECDSA suites need different
  // key types, so both run side by side on their own ports.
  RunningServer rsa(router, Options("rsa")), ec(router, Options("ec"));
  ASSERT_EQ(rsa.listen().failure, ListenFailure::kNone) << rsa.listen().error;
  ASSERT_EQ(ec.listen().failure, ListenFailure::kNone) << ec.listen().error;
  const char* kRefusedSuite = "handshake failure";
  // The TLS 1.0 and 1.1 cases lower the client's security level to 0, since a current OpenSSL
  // client would otherwise decline these protocols itself and no alert from the server would be
  // seen. A client offering only h2 is still expected to connect, just without ALPN.
  const TlsCase cases[] = {
      {"rsa", {"-tls1_3"}, true, "New, TLSv1.3"},
      {"rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {"rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, false, kRefusedSuite},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false, kRefusedSuite},
      {"rsa", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, kRefusedSuite},
      {"rsa", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "alert protocol version"},
      {"rsa", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "alert protocol version"},
      {"ec",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       true,
       "Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ec",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ec",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true,
       "Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}, false, kRefusedSuite},
      // The server's order of groups wins over the client's.
      {"rsa", {"-tls1_2", "-groups", "P-521:P-384:X25519"}, true, "Server Temp Key: X25519"},
      {"rsa", {"-tls1_2", "-groups", "P-521:P-384"}, true, "Server Temp Key: ECDH, secp384r1"},
      {"rsa", {"-tls1_3", "-groups", "P-521"}, true, "Server Temp Key: ECDH, secp521r1"},
      {"rsa", {"-tls1_3", "-groups", "ffdhe2048"}, false, kRefusedSuite},
      {"rsa", {"-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1"},
      {"rsa", {"-alpn", "h2"}, true, "No ALPN negotiated"},
      {"rsa", {"-tls1_2"}, true, "No client certificate CA names sent"},
  };
  for (const TlsCase& c : cases) {
    // A key other than "ec" falls through to the RSA server, so a case for a third key type needs
    // a branch here as well as a certificate.
    const RunningServer& server = std::string(c.key) == "ec" ? ec : rsa;
    Handshake h = SClient(server.port(), c.args, certs_->path());
    std::string what = std::string(c.key);
    for (const auto& a : c.args) what += " " + a;
    // These checks don't stop the loop, so one run reports every failing case, labelled with its
    // key and arguments, such as "rsa -tls1_3".
    EXPECT_EQ(h.connected, c.connects) << what << "\n" << h.output;
    EXPECT_NE(h.output.find(c.shows), std::string::npos) << what << "\n" << h.output;
  }
}

// Waits until some socket listens on TCP `port`, without connecting: `openssl ocsp`
// stops answering after a connection that closes without a request.
bool WaitForListener(int port) {
  // The kernel tables show ports as four uppercase hex digits after the address, so 8080 becomes
  // ":1F90 ". With the terminating null that is 7 of the 8 bytes. The colon and the trailing space
  // pin the match to the whole port field.
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  // 500 rounds with a 20 ms pause give the listener about ten seconds to appear.
  for (int i = 0; i < 500; ++i) {
    // A socket bound to the IPv6 wildcard address is listed only in tcp6, even when it also
    // accepts IPv4 connections.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      for (std::string line; std::getline(in, line);) {
        // local_address is the second column, the state (0A: listening) the fourth.
        std::istringstream fields(line);
        // The table's heading line is split the same way but can't match, because its fourth word
        // isn't "0A".
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if ((local + " ").find(hex) != std::string::npos && state == "0A") return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A certificate authority, and a service certificate from it whose OCSP responder is
// `openssl ocsp` on loopback.
class OcspTest : public ::testing::Test {
 protected:
  // The order matters: Issue signs with the authority made first, and the index needs the serial
  // of a leaf that already exists.
  void SetUp() override {
    Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=Ombrix Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca.key", "-out", "ca.crt"});
    // The port is picked before the responder runs because its URL is written into the
    // certificate. StartResponder later listens on this same port.
    responder_port_ = ombrix::testing::FreeLoopbackPort();
    Issue("leaf", "http://127.0.0.1:" + std::to_string(responder_port_));
    Issue("unreachable", "http://127.0.0.1:" + std::to_string(ombrix::testing::FreeLoopbackPort()));
    // The tool prints a line such as "serial=1A2F", from which only "1A2F" is kept, without the
    // line ending.
    std::string serial = Run({"openssl", "x509", "-in", "leaf.crt", "-noout", "-serial"});
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    // The fields are separated by tabs: V for valid, the expiry (end of 2039), an empty revocation
    // date, the serial, the file name and the subject. This entry is what makes the responder
    // report the leaf as good.
    dir_.Write("index.txt", "V\t391231235959Z\t\t" + serial + "\tunknown\t/CN=localhost\n");
  }

  // Commands run inside the test directory, so file names are relative to it. A failure is
  // recorded without ending the test, and its message reads args[1], so pass at least two
  // arguments.
  std::string Run(const std::vector<std::string>& args) {
    auto run = RunProcess(args, dir_.path());
    if (run.exit_code != 0) ADD_FAILURE() << args[0] << " " << args[1] << ": " << run.err;
    return run.out;
  }

  // `name`.crt from the test authority, naming `responder`; `name`-chain.crt adds the
  // authority after it.
  void Issue(const std::string& name, const std::string& responder) {
    dir_.Write(name + ".ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nauthorityInfoAccess=OCSP;URI:" + responder + "\n");
    Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         name + ".key", "-out", name + ".csr"});
    Run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "1", "-extfile", name + ".ext", "-out", name + ".crt"});
    // The leaf has to come first, as a server's chain file starts with its own certificate. The
    // plain .crt stays without an issuer, which one of the warning cases relies on.
    dir_.Write(name + "-chain.crt",
               ReadFile(dir_.path() / (name + ".crt")) + ReadFile(dir_.path() / "ca.crt"));
  }

  // The authority signs the OCSP answers itself, so no separate responder certificate is needed.
  // The call returns once the port is listening or the wait has run out, and the latter is
  // recorded as a failure.
  std::unique_ptr<ombrix::testing::BackgroundProcess> StartResponder() {
    auto responder = std::make_unique<ombrix::testing::BackgroundProcess>(
        std::vector<std::string>{"openssl", "ocsp", "-index", "index.txt", "-port",
                                 std::to_string(responder_port_), "-rsigner", "ca.crt", "-rkey", "ca.key",
                                 "-CA", "ca.crt", "-ignore_err"},
        dir_.path());
    EXPECT_TRUE(WaitForListener(responder_port_));
    return responder;
  }

  std::filesystem::path File(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
  int responder_port_ = 0;
};

TEST_F(OcspTest, StaplesTheResponderAnswerToHandshakesThatAskForIt) {
  auto responder = StartResponder();
  Router router = HelloRouter();
  HttpsServerOptions options;
  options.cert_file = File("leaf-chain.crt");
  options.key_file = File("leaf.key");
  RunningServer server(router, options);
  ASSERT_EQ(server.listen().failure, ListenFailure::kNone) << server.listen().error;
  EXPECT_EQ(server.listen().ocsp_warning, "");
  responder.reset();  // fetched once at start: the responder is no longer needed

  Handshake asked = SClient(server.port(), {"-status"}, dir_.path());
  EXPECT_NE(asked.output.find("OCSP Response Status: successful"), std::string::npos) << asked.output;
  EXPECT_NE(asked.output.find("Cert Status: good"), std::string::npos) << asked.output;
  // The second handshake covers TLS 1.2, which carries the staple in a message of its own, whereas
  // TLS 1.3 puts it in an extension of the certificate entry.
  Handshake again = SClient(server.port(), {"-status", "-tls1_2"}, dir_.path());
  EXPECT_NE(again.output.find("Cert Status: good"), std::string::npos) << again.output;
}

// A plain HTTP peer that answers one request with 200 and a body that is no OCSP
// response, as a misconfigured responder URL might.
class NonsenseResponder {
 public:
  NonsenseResponder() {
    // The socket is listening before the thread starts, so a client that connects ahead of accept
    // waits in the backlog instead of being refused.
    fd_ = ::ombrix::testing::ListenOnLoopback(1, port_);
    serving_ = std::async(std::launch::async, [this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[8192];
      std::string request;
      std::size_t end = std::string::npos;
      // The request is read to its end, because closing a socket with unread bytes can reset the
      // connection and lose the answer. With the blank line found at 96 and a body of 70 bytes,
      // reading stops at 96 + 4 + 70 = 170 bytes. BodySize is evaluated only once the headers are
      // complete.
      while ((end = request.find("\r\n\r\n")) == std::string::npos ||
             request.size() < end + 4 + BodySize(request)) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string body = "<html></html>";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  // If nobody connected, the thread is still blocked in accept, and shutting the socket down wakes
  // it with an error. This must happen first, because the future from std::async waits for the
  // thread when it is destroyed after this body.
  ~NonsenseResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
  // digits. A request without the header counts as having no body.
  static std::size_t BodySize(const std::string& request) {
    auto at = request.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
  }

  int fd_ = -1;
  int port_ = 0;
  std::future<void> serving_;
};

TEST_F(OcspTest, NamesWhyThereIsNoStaple) {
  NonsenseResponder nonsense;
  // This certificate can't be made in SetUp, since the port it names is known only once the
  // responder is listening.
  Issue("nonsense", "http://127.0.0.1:" + std::to_string(nonsense.port()));
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=self",
       "-keyout", "self.key", "-out", "self.crt"});
  // Valid base64, but the bytes are no certificate.
  dir_.Write("bad-issuer.crt",
             ReadFile(File("leaf.crt")) +
                 "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  dir_.Write("garbage.crt", "no certificate here\n");
  // The inputs fail at successive stages: an unreadable certificate, no responder URL or issuer,
  // an undecodable issuer, a failed request, and an answer that isn't OCSP. The nonsense responder
  // serves a single connection, so only one case can use it.
  const std::pair<const char*, std::string_view> cases[] = {
      {"garbage.crt", kOcspBadCertificate},     {"missing.crt", kOcspBadCertificate},
      {"self.crt", kOcspNoResponderOrIssuer},   {"leaf.crt", kOcspNoResponderOrIssuer},
      {"bad-issuer.crt", kOcspBadIssuer},       {"unreachable-chain.crt", kOcspPostFailed},
      {"nonsense-chain.crt", kOcspBadResponse},
  };
  for (const auto& [file, warning] : cases) {
    OcspStaple staple = FetchOcspStaple(File(file), std::chrono::seconds(10));
    EXPECT_EQ(staple.warning, warning) << file;
    // A warning must come with an empty response, so that no unusable bytes are left to be taken
    // for a staple.
    EXPECT_EQ(staple.response, "") << file;
  }
}

// testssl.sh as an outside auditor: its verdicts, not ours, on what the service offers.
TEST_F(HttpsTlsTest, TestsslFindsOnlyTheConfiguredParameters) {
  if (RunProcess({"sh", "-c", "command -v testssl"}, certs_->path()).exit_code != 0) {
    GTEST_SKIP() << "testssl (Debian package testssl.sh) is not installed";
  }
  Router router = HelloRouter();
  RunningServer server(router, Options("rsa"));
  ASSERT_EQ(server.listen().failure, ListenFailure::kNone);
  // The scan runs in this directory, which is where the relative name result.json ends up.
  TempDir out;
  auto run = RunProcess({"testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "min",
                         "--protocols", "--each-cipher", "--pfs", "--server-preference", "--jsonfile",
                         "result.json", "127.0.0.1:" + std::to_string(server.port())},
                        out.path());
  std::cout << "---- testssl summary ----\n" << run.out << "---- end of testssl summary ----\n";
  // testssl's JSON: a flat list of findings, each with an "id" and a "finding".
  nlohmann::json findings = nlohmann::json::parse(ReadFile(out.path() / "result.json"), nullptr, false);
  // Parsing is told not to throw, so a missing or broken report yields a discarded value that
  // fails here and shows the tool's stderr.
  ASSERT_TRUE(findings.is_array()) << run.err;
  std::map<std::string, std::string> by_id;
  std::set<std::string> suites;
  for (const auto& f : findings) {
    std::string id = f.value("id", "");
    by_id[id] = f.value("finding", "");
    // The eight characters of "cipher_x" are cut off, so "cipher_xc02f" gives "c02f". The set
    // absorbs a suite that is reported more than once.
    if (id.rfind("cipher_x", 0) == 0) suites.insert(id.substr(8));
  }
  // Looking up an absent id yields an empty string, so a check that testssl didn't report fails
  // instead of passing unnoticed.
  for (const char* old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) EXPECT_EQ(by_id[old], "not offered") << old;
  EXPECT_EQ(by_id["TLS1_2"], "offered");
  // Only the start is compared, which leaves room for details after "offered".
  EXPECT_EQ(by_id["TLS1_3"].rfind("offered", 0), 0u) << by_id["TLS1_3"];
  EXPECT_EQ(by_id["ALPN"], "http/1.1");
  EXPECT_EQ(by_id["PFS_ECDHE_curves"], "prime256v1 secp384r1 secp521r1 X25519");
  // An RSA certificate: of the TLS 1.2 suites, the two ECDHE-RSA ones.
  EXPECT_EQ(suites, (std::set<std::string>{"1301", "1302", "1303", "c02f", "c030"}));
}

}  // namespace
}  // namespace ombrix::api

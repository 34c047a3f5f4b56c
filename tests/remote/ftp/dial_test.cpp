// Dialling and the dial options: time-outs, cancellation, existing connections, dial
// functions, EPSV/UTF8/MLSD switches, the listing zone, and refusals while connecting.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "ftp_test_support.h"
#include "remote/bounds.h"
#include "remote/ftp/server_conn.h"
#include "scripted_server.h"

namespace ombrix::remote::ftp {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::Security;
using testing::StringReader;
using testing::StringWriter;

// A listener whose accept queue is full: the kernel drops further connection requests,
// so a connect to it neither succeeds nor fails until the client gives up.
class FullListener {
 public:
  // Fills the queue with connections that are never accepted. ListenOnLoopback also sets port_,
  // which has to happen before the address is built from it.
  FullListener() {
    listener_ = ::ombrix::testing::ListenOnLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor. The result is ignored for the same reason: a connect still in progress
      // reports an error.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Kept open until the destructor, so the attempts stay in place for as long as a test dials
      // the listener.
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // let the handshakes of the fillers settle
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_;
  int port_;
  std::vector<int> fillers_;
};

// The listener leaves the connect pending, so only connect_timeout can end it. The error must name
// the dialled address and the time-out.
TEST(FtpDialTest, ConnectTimeOut) {
  FullListener hole;
  DialOptions options;
  options.connect_timeout = 300ms;
  auto dialled = ServerConn::Dial(hole.address(), std::move(options));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), "dial tcp " + hole.address() + ": i/o timeout");
}

// Covers a stop that arrives while the connect is pending and one requested before Dial is called;
// both must give the same text.
TEST(FtpDialTest, CancellationAbandonsTheConnect) {
  FullListener hole;
  std::stop_source stop;
  DialOptions options;
  options.cancel = stop.get_token();
  // Dial blocks this thread, so the stop has to come from another one. The 200 ms give the connect
  // time to start.
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto dialled = ServerConn::Dial(hole.address(), std::move(options));
  // Comes before the first ASSERT, which would leave the function on failure; destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), "dial tcp " + hole.address() + ": operation was canceled");

  DialOptions already;
  // A requested stop cannot be taken back, so a new token from the same source reports it at once.
  already.cancel = stop.get_token();  // stopped before the dial starts
  EXPECT_EQ(ServerConn::Dial(hole.address(), std::move(already)).error(),
            "dial tcp " + hole.address() + ": operation was canceled");
}

// An address without a port and a port that refuses must be told apart by their text, both behind
// the common "dial tcp" start.
TEST(FtpDialTest, AddressErrors) {
  EXPECT_EQ(ServerConn::Dial("ftp.example.com").error(),
            "dial tcp ftp.example.com: address ftp.example.com: missing port in address");
  // A port nobody listens on.
  std::string address = "127.0.0.1:" + std::to_string(::ombrix::testing::FreeLoopbackPort());
  EXPECT_EQ(ServerConn::Dial(address).error(), "dial tcp " + address + ": Connection refused");
}

TEST(FtpDialTest, RefusedGreetingSendsQuitAndCloses) {
  // The first entry is the greeting, and later entries answer the client's commands in order.
  ScriptedServer server({"421 Too many connections (8) from this IP"});
  auto dialled = ServerConn::Dial(server.address());
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), "421 Too many connections (8) from this IP");
  EXPECT_EQ(dialled.status().reply_code(), 421);
  // Dial may return before the server thread has read the QUIT, so the test waits before it looks
  // at what was received.
  std::this_thread::sleep_for(100ms);
  // The exact match also shows that no other command went out after the refusal.
  EXPECT_EQ(server.received(), "QUIT\r\n");
}

TEST(FtpDialTest, RefusedAuthTlsSendsQuitAndCloses) {
  ScriptedServer server({"220 ready", "534 Policy requires plain text"});
  DialOptions options;
  options.tls = TlsConfig{"localhost", true, "", ""};
  options.explicit_tls = true;
  auto dialled = ServerConn::Dial(server.address(), std::move(options));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error(), "534 Policy requires plain text");
  std::this_thread::sleep_for(100ms);
  // Nothing but QUIT may follow the refused AUTH TLS: going on in plain text would send the login
  // unencrypted although TLS was asked for.
  EXPECT_EQ(server.received(), "AUTH TLS\r\nQUIT\r\n");
}

TEST(FtpDialTest, SilentOrForeignServers) {
  ScriptedServer silent({""}, 3000);
  DialOptions options;
  // Limits the wait for the greeting. The connect itself succeeds, so the error starts with "read"
  // and not with "dial tcp".
  options.io_timeout = 300ms;
  EXPECT_EQ(ServerConn::Dial(silent.address(), std::move(options)).error(),
            "read " + silent.address() + ": i/o timeout");
  ScriptedServer ssh({"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3"});
  // The line does not start with a three-digit reply code, so it is quoted back whole, which tells
  // the user what kind of server answered.
  EXPECT_EQ(ServerConn::Dial(ssh.address()).error(),
            "malformed reply from server: \"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\"");
}

TEST(FtpRepliesTest, UnusableRepliesGiveTheFixedErrors) {
  // Replies no peer here sends: a PWD without quotes, a STAT without a listing line.
  ScriptedServer server({"220 ready", "257 current folder is /data",
                         "211-Status of /data:\r\n total 0\r\n211 End",
                         "213-Status:\r\n-rw-r--r-- 1 u g 5 Jan 5 2020 f.txt\r\n213 End"});
  auto conn = ServerConn::Dial(server.address());
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The code 257 signals success, but without quotes the path cannot be told from the words around
  // it.
  EXPECT_EQ((*conn)->CurrentDir().error(), kErrUnsupportedPwd);
  // The only line between the first and the last is " total 0", which describes no entry.
  EXPECT_EQ((*conn)->Stat("/data").error(), kErrStatUnparsable);
  // The same command with a usable line in its reply. It also shows that the failed STAT was read
  // up to its "211 End"; left-over lines would be taken for the answer to this one.
  Result<Entry> file = (*conn)->Stat("/data/f.txt");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->name, "f.txt");
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(server.received(), "PWD\r\nSTAT /data\r\nSTAT /data/f.txt\r\n");
}

TEST(FtpLoginTest, OnlyTheReplyCodeTellsSuccess) {
  // A refusal without any words is still a refusal.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string error;
  };
  // The expected texts differ by command: a bare 530 gives "530" after USER and "530 " with a
  // trailing space after PASS. The 331 in the second case is what moves the login on to PASS.
  const Case cases[] = {
      {"USER refused without text", {"220 ready", "530"}, "530"},
      {"PASS refused without text", {"220 ready", "331", "530"}, "530 "},
      {"USER refused with text", {"220 ready", "530 Login incorrect."}, "Login incorrect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.lines);
    auto conn = ServerConn::Dial(server.address());
    ASSERT_TRUE(conn.ok()) << conn.error();
    Status login = (*conn)->Login("user", "secret");
    EXPECT_FALSE(login.ok());
    EXPECT_EQ(login.message(), c.error);
    // The code is kept apart from the message, so callers can recognise a refusal whatever its
    // wording.
    EXPECT_EQ(login.reply_code(), 530);
  }
  // An empty message usually goes with success, so the code alone has to make this status a
  // failure, and the message falls back to the number.
  EXPECT_FALSE(Status("", 530).ok());
  EXPECT_EQ(Status("", 530).message(), "530");
}

// The control side of a scripted server up to a logged-in connection without features.
std::vector<std::string> LoggedIn(std::vector<std::string> then) {
  // The order must match what dialling and Login send: the greeting, a 230 straight after USER so
  // that no PASS follows, the feature query and the switch to binary. A further command during
  // login would shift all later replies by one.
  std::vector<std::string> lines{"220 ready", "230 welcome", "211 no features", "200 binary"};
  lines.insert(lines.end(), then.begin(), then.end());
  return lines;
}

// A PASV reply names the host to connect to, so a server could direct the client to a third
// machine. By default only the port is used, together with the address of the control connection's
// peer.
TEST(FtpPassiveTest, PasvAddressIsTrustedOnlyWhenAsked) {
  const std::string line = "-rw-r--r-- 1 u g 5 Jan 5 2020 f.txt\r\n";
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust ? "trusted" : "not trusted");
    // The same port on the control connection's peer and on another address.
    testing::DataListener peer_side("127.0.0.1", 0, line);
    // Takes over the port of the first listener, which therefore has to exist already. With equal
    // ports, the address alone decides which of the two is reached.
    testing::DataListener elsewhere("127.0.0.2", peer_side.port(), line);
    // The reply names the second listener in both rounds. The 150 and the 226 share one entry
    // because both answer the single listing command.
    ScriptedServer server(LoggedIn({elsewhere.PasvReply(), "150 here it comes\r\n226 done"}));
    DialOptions options;
    // Makes PASV the first command after the login, matching the script. An EPSV reply carries no
    // address, so it could not test this choice.
    options.disable_epsv = true;
    options.trust_pasv_address = trust;
    auto conn = ServerConn::Dial(server.address(), std::move(options));
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE((*conn)->Login("user", "secret").ok());
    auto listed = (*conn)->List("/data");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "f.txt");
    // Both listeners serve the same line, so the listing looks alike either way; only the accepted
    // flags tell where the client went.
    EXPECT_EQ(peer_side.accepted(), !trust);
    EXPECT_EQ(elsewhere.accepted(), trust);
  }
}

// The client collects entries in memory, so a server that never stops sending must meet a limit. A
// line here has 37 bytes, so the bound of 1000000 entries is passed after about 37 MB.
TEST(FtpListingBoundTest, AListingWithoutEndFailsAtTheBound) {
  testing::DataListener endless("127.0.0.1", 0, "-rw-r--r-- 1 u g 5 Jan 5 2020 f.txt\r\n", true);
  ScriptedServer server(LoggedIn({endless.PasvReply(), "150 here it comes\r\n226 done"}));
  DialOptions options;
  options.disable_epsv = true;
  auto conn = ServerConn::Dial(server.address(), std::move(options));
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE((*conn)->Login("user", "secret").ok());
  auto listed = (*conn)->List("/data");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), ListingBoundError("/data"));
  // Spells the text out besides calling ListingBoundError, so that a changed limit or wording does
  // not pass unnoticed.
  EXPECT_EQ(listed.error(),
            "listing of [/data] has more than 1000000 entries: refused (limit of entries per listing)");
}

// ---- options against the real servers -------------------------------------------------

class FtpDialOptionsTest : public ::testing::Test {
 protected:
  // A logged-in connection that lives until the end of the test.
  ServerConn* Connect(const testing::FtpPeer& peer, DialOptions options, const std::string& address = "") {
    // The default address is empty and stands for the peer's usual one. Failures return null
    // because ASSERT cannot be used in a function with a result; callers check the pointer
    // themselves.
    auto dialled = ServerConn::Dial(address.empty() ? peer.address : address, std::move(options));
    EXPECT_TRUE(dialled.ok()) << dialled.error();
    if (!dialled.ok()) return nullptr;
    Status login = (*dialled)->Login(peer.user, peer.password);
    EXPECT_TRUE(login.ok()) << login.message();
    if (!login.ok()) return nullptr;
    // The raw pointer stays valid when the vector grows, since only the unique_ptr moves and not
    // the connection it owns.
    conns_.push_back(std::move(*dialled));
    return conns_.back().get();
  }

  // A scratch folder with one file, removed at the end of the test.
  std::string Scratch(ServerConn& conn, const testing::FtpPeer& peer) {
    // Creates the folder, uploads 7 bytes and notes the folder for TearDown. The upload uses a
    // data connection of its own, which tests that count PASV commands or dialled addresses have
    // to include.
    std::string dir = JoinPath(peer.remote_home, testing::UniqueName("opt"));
    EXPECT_TRUE(conn.MakeDir(dir).ok());
    StringReader content("content");
    EXPECT_TRUE(conn.Stor(dir + "/file.txt", content).ok());
    // Registered even when the upload failed, so the folder is still removed. The connection must
    // come from Connect, because it is used again in TearDown.
    cleanup_.emplace_back(&conn, dir);
    return dir;
  }

  void TearDown() override {
    // Runs before the members are destroyed, so the connections are still open, and also after a
    // failed ASSERT in the test body.
    for (auto& [conn, dir] : cleanup_) EXPECT_TRUE(conn->RemoveDirRecur(dir).ok());
  }

  std::vector<std::unique_ptr<ServerConn>> conns_;
  // The pointers are borrowed from conns_.
  std::vector<std::pair<ServerConn*, std::string>> cleanup_;
};

TEST_F(FtpDialOptionsTest, ExistingConnectionBecomesTheControlConnection) {
  auto peer = ::ombrix::testing::FindVsftpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  // Opens the bare TCP connection and reads nothing from it: the greeting and the change to TLS
  // are left to Dial.
  auto tcp = DialTcp(peer.address, {});
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  DialOptions options = testing::PeerOptions(peer, Security::kExplicit);
  options.existing_connection = std::move(*tcp);
  auto conn = Connect(peer, std::move(options));
  ASSERT_NE(conn, nullptr);
  std::string dir = Scratch(*conn, peer);
  EXPECT_EQ(conn->List(dir)->size(), 1u);
}

TEST_F(FtpDialOptionsTest, DialFunctionOpensControlAndDataConnections) {
  auto peer = ::ombrix::testing::FindPyftpdlibPeer();
  OMBRIX_REQUIRE_PEER(peer);
  // Shared between the test and the function, which moves into the connection with the options and
  // goes on adding addresses there.
  auto dialled = std::make_shared<std::vector<std::string>>();
  DialOptions options = testing::PeerOptions(peer, Security::kImplicit);
  options.dial = [dialled](const std::string& address) {
    dialled->push_back(address);
    return DialTcp(address, {});
  };
  auto conn = Connect(peer, std::move(options), peer.implicit_address);
  ASSERT_NE(conn, nullptr);
  std::string dir = Scratch(*conn, peer);
  ASSERT_TRUE(conn->List(dir).ok());
  // The control connection, then the upload's and the listing's data connections, all
  // with TLS layered over what the function returned.
  ASSERT_EQ(dialled->size(), 3u);
  EXPECT_EQ((*dialled)[0], peer.implicit_address);
  EXPECT_TRUE((*dialled)[1].starts_with("127.0.0.1:302"));
  // Refers to the listing, the last transfer: its TLS session has to be resumed even though the
  // caller's function opened the socket.
  EXPECT_TRUE(conn->last_data_tls_resumed());
}

TEST_F(FtpDialOptionsTest, DisabledEpsvUsesPasvOnly) {
  auto peer = ::ombrix::testing::FindVsftpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  auto debug = std::make_shared<StringWriter>();
  DialOptions options = testing::PeerOptions(peer, Security::kPlain);
  options.disable_epsv = true;
  options.debug_output = debug;
  auto conn = Connect(peer, std::move(options));
  ASSERT_NE(conn, nullptr);
  std::string dir = Scratch(*conn, peer);
  ASSERT_TRUE(conn->List(dir).ok());
  // The leading line break matches the command on a line of its own and leaves out an indented
  // mention in a feature list.
  EXPECT_EQ(debug->Count("\nEPSV\r\n"), 0);
  // One for the upload in Scratch and one for the listing. The pattern runs on into the reply, so
  // it counts only accepted commands.
  EXPECT_EQ(debug->Count("PASV\r\n227 "), 2);
}

TEST_F(FtpDialOptionsTest, ServerWithoutEpsvMakesTheClientSwitchToPasvForGood) {
  auto peer = ::ombrix::testing::FindPyftpdlibPeer();
  OMBRIX_REQUIRE_PEER(peer);
  for (Security security : {Security::kPlain, Security::kExplicit}) {
    auto debug = std::make_shared<StringWriter>();
    DialOptions options = testing::PeerOptions(peer, security);
    options.debug_output = debug;
    auto conn = Connect(peer, std::move(options), "127.0.0.1:" + std::to_string(peer.no_epsv_port));
    ASSERT_NE(conn, nullptr);
    // The login opens no data connection, so nothing has been learned about EPSV yet; the upload
    // in Scratch makes the first attempt.
    EXPECT_FALSE(conn->epsv_skipped());
    std::string dir = Scratch(*conn, peer);
    auto listed = conn->List(dir);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_TRUE(conn->epsv_skipped());
    EXPECT_EQ(debug->Count("EPSV\r\n500 "), 1);  // asked once, refused
    EXPECT_EQ(debug->Count("\nEPSV\r\n"), 1);
    // The upload falls back to PASV after the refusal, and the listing goes straight to it.
    EXPECT_EQ(debug->Count("PASV\r\n227 "), 2);
  }
}

TEST_F(FtpDialOptionsTest, Utf8OptionFollowsFeaturesUnlessDisabled) {
  auto peer = ::ombrix::testing::FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  for (bool disable : {false, true}) {
    auto debug = std::make_shared<StringWriter>();
    DialOptions options = testing::PeerOptions(peer, Security::kPlain);
    options.disable_utf8 = disable;
    options.debug_output = debug;
    ASSERT_NE(Connect(peer, std::move(options)), nullptr);
    // The option is sent while connecting and logging in, so the log is complete as soon as
    // Connect returns and the connection need not be used.
    EXPECT_EQ(debug->Count("OPTS UTF8 ON\r\n"), disable ? 0 : 1);
  }
}

TEST_F(FtpDialOptionsTest, DisabledMlsdListsWithList) {
  auto peer = ::ombrix::testing::FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  auto debug = std::make_shared<StringWriter>();
  DialOptions options = testing::PeerOptions(peer, Security::kPlain);
  options.disable_mlsd = true;
  options.debug_output = debug;
  auto conn = Connect(peer, std::move(options));
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->uses_mlsd());
  std::string dir = Scratch(*conn, peer);
  auto listed = conn->List(dir);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);  // LIST shows no "." and ".."
  EXPECT_EQ((*listed)[0].name, "file.txt");
  // The length of "content", the text that Scratch uploads.
  EXPECT_EQ((*listed)[0].size, 7u);
  // The slash restricts the count to commands with a path, so a mere mention of MLSD in a feature
  // list does not matter.
  EXPECT_EQ(debug->Count("MLSD /"), 0);
  // The line break before LIST matters: without it, the PRET LIST line checked next would be
  // counted too.
  EXPECT_EQ(debug->Count("\nLIST " + dir + "\r\n"), 1);
  EXPECT_EQ(debug->Count("\nPRET LIST " + dir + "\r\n"), 1);
}

TEST_F(FtpDialOptionsTest, ListingZoneAppliesToTimesWithoutZone) {
  auto peer = ::ombrix::testing::FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  auto utc = Connect(peer, testing::PeerOptions(peer, Security::kPlain));
  ASSERT_NE(utc, nullptr);
  DialOptions options = testing::PeerOptions(peer, Security::kPlain);
  options.listing_zone = ListingZone::FixedOffset(std::chrono::minutes(120));
  auto east = Connect(peer, std::move(options));
  ASSERT_NE(east, nullptr);
  // Created through one connection only and listed through both, so the two listings describe the
  // same file.
  std::string dir = Scratch(*utc, peer);
  auto a = utc->List(dir);
  auto b = east->List(dir);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), b->size());
  // The same wall-clock time read two hours east of UTC is an earlier instant: 12:00 is 12:00 UTC
  // on the first connection and 10:00 UTC on the second, which gives a difference of plus 2 hours.
  for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].time - (*b)[i].time, std::chrono::hours(2));
}

}  // namespace
}  // namespace ombrix::remote::ftp

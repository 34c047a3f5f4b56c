// FtpsClient's own operations (Connect in every TLS mode, SetMode, Close, Stat, DelTree)
// and the FTP-specific departures from the shared procedure, against the FTP servers of
// tests/peers/ on loopback.
#include "remote/ftps/ftps_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "ftp/scripted_server.h"
#include "ftps_test_support.h"
#include "remote/bounds.h"
#include "remote/client_options.h"
#include "support/temp_dir.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

using remote::ftps::FtpsClient;

// Drives FtpsClient the way a job does and checks each operation in up to four places: the return
// value, the job's structured records, its tail of readable lines and its last error. Tests
// against real servers also look at the server's files on disk, through a scratch folder that both
// sides can reach. Later tests play fixed replies from ScriptedServer; since it sends one entry
// per line received, the entries must match the commands the client sends, in order. A client is
// configured through its public fields, connected once and then used until Close, after which it
// cannot be connected again.
struct PeerMode {
  const char* name;
  FtpPeer (*find)();
  Security security;
};

class FtpsClientTest : public ::testing::Test {
 protected:
  // Returns a client that is set up but not connected, so that a test can still change the host,
  // password or trust setting before it calls Connect.
  std::unique_ptr<FtpsClient> NewClient(const FtpPeer& peer, Security security) {
    auto client = std::make_unique<FtpsClient>(job_);
    client->Host = PeerAddress(peer, security);
    client->User = peer.user;
    client->Pass = peer.password;
    client->TLS = security == Security::kPlain      ? remote::ftps::kTlsNone
                  : security == Security::kExplicit ? remote::ftps::kTlsExplicit
                                                    : remote::ftps::kTlsImplicit;
    client->TrustInsecureCerts = true;  // the peers' certificate is self-signed
    return client;
  }

  // Shared by every client a test makes. Records pile up across loop rounds, so looping tests note
  // the count beforehand or look at the last record.
  TestJob job_;
  TempDir local_;
};

TEST_F(FtpsClientTest, ConnectsInEveryTlsModeAndReportsEachStep) {
  const PeerMode modes[] = {
      {"vsftpd", FindVsftpdPeer, Security::kPlain},
      {"vsftpd", FindVsftpdPeer, Security::kExplicit},
      {"vsftpd", FindVsftpdPeer, Security::kImplicit},
      {"pure-ftpd", FindPureFtpdPeer, Security::kExplicit},
      {"pyftpdlib", FindPyftpdlibPeer, Security::kImplicit},
  };
  for (const PeerMode& mode : modes) {
    SCOPED_TRACE(std::string(mode.name) + " " + SecurityName(mode.security));
    FtpPeer peer = mode.find();
    OMBRIX_REQUIRE_PEER(peer);
    job_.ClearTail();
    // ClearTail resets the tail but the records stay, so the number present before this round
    // tells which ones belong to it.
    const std::size_t records_before = job_.Records("FTP-CONNECT").size();
    auto client = NewClient(peer, mode.security);
    ASSERT_TRUE(client->Connect(job_)) << job_.last_error;

    // The announcement names the mode, FTPES for explicit and FTPS for implicit, whereas the
    // success message says FTP in every mode.
    const char* kind = mode.security == Security::kPlain      ? "FTP"
                       : mode.security == Security::kExplicit ? "FTPES"
                                                              : "FTPS";
    const char* tls = mode.security == Security::kPlain      ? "none"
                      : mode.security == Security::kExplicit ? "explicit"
                                                             : "implicit";
    std::vector<OrderedJson> records = job_.Records("FTP-CONNECT");
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records_before));
    // One record announces the attempt and one reports its outcome; the first carries the TLS mode
    // and the second the latency.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["tls"], tls);
    EXPECT_EQ(records[0]["status"], 200);
    EXPECT_EQ(records[0]["message"], std::string("connecting to ") + kind + " host " + client->Host);
    EXPECT_FALSE(records[1].contains("tls"));
    EXPECT_EQ(records[1]["message"], "connected to FTP host " + client->Host);
    EXPECT_TRUE(records[1].contains("latency_human"));
    EXPECT_EQ(job_.Tail(),
              (std::vector<std::string>{"Connecting to " + client->Host,
                                        std::string("Connecting to ") + kind + " host " + client->Host,
                                        "Connected to FTP host " + client->Host}));
    // The data connections work in the same mode.
    FtpScratch scratch(peer);
    EXPECT_TRUE(client->MakeDir(job_, scratch.remote() + "/sub"));
    // The new "sub" folder is the only entry in the scratch folder, so the count also shows that
    // dot entries are left out.
    EXPECT_EQ(client->ListDir(job_, scratch.remote(), remote::kListAll).size(), 1u);
    EXPECT_TRUE(client->Close(job_)) << job_.last_error;
  }
}

TEST_F(FtpsClientTest, RefusedConnectionsAreReportedAsCouldNotConnect) {
  FtpPeer peer = FindVsftpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  struct Case {
    const char* name;
    std::string host;
    std::string pass;
  };
  // The first case cannot be dialled for lack of a port; the second reaches the server and fails
  // at the login. Both must end in the same message, with the host exactly as it was given.
  const Case cases[] = {
      {"host without port", "127.0.0.1", peer.password},
      {"wrong password", peer.address, "not-the-password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, or the error from the previous case would satisfy the check below.
    job_.last_error.clear();
    auto client = NewClient(peer, Security::kPlain);
    client->Host = c.host;
    client->Pass = c.pass;
    EXPECT_FALSE(client->Connect(job_));
    EXPECT_FALSE(job_.last_error.empty());
    OrderedJson last = job_.Records("FTP-CONNECT").back();
    EXPECT_EQ(last["status"], 400);
    EXPECT_EQ(last["message"], "could not connect to FTP host " + c.host);
    EXPECT_EQ(job_.Tail().back(), "Could not connect to FTP host " + c.host);
    // Nothing else runs on a client that is not connected; Close still ends it.
    EXPECT_TRUE(client->ListDir(job_, "/", remote::kListAll).empty());
  }
}

TEST_F(FtpsClientTest, AnUnknownTlsModeOnlyAnnouncesTheConnection) {
  FtpsClient client(job_);
  client.Host = "127.0.0.1:21";
  // Not one of the three known modes. Connect gives up after its first tail line, before any
  // record is written, so this test needs no server at that address.
  client.TLS = 3;
  EXPECT_FALSE(client.Connect(job_));
  EXPECT_EQ(job_.Tail(), std::vector<std::string>{"Connecting to 127.0.0.1:21"});
  EXPECT_TRUE(job_.Records("FTP-CONNECT").empty());
}

// A name other than those in the peers' certificate (localhost, 127.0.0.1) that still
// reaches the loopback servers; empty when this machine has none.
std::string OtherLoopbackName() {
  for (const char* name : {"vm", "runsc", "localhost.localdomain"}) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
    auto* addr = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    // The address is stored in network order and INADDR_LOOPBACK is in host order, hence the
    // conversion. Only the first result is examined, and it is read before the list is freed.
    bool loopback = ntohl(addr->sin_addr.s_addr) == INADDR_LOOPBACK;
    ::freeaddrinfo(found);
    if (loopback) return name;
  }
  return {};
}

TEST_F(FtpsClientTest, ExplicitTlsVerifiesTheCertificateAgainstTheHostPart) {
  FtpPeer peer = FindVsftpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  const std::string other = OtherLoopbackName();
  if (other.empty()) GTEST_SKIP() << "no second name for the loopback address";
  // The peers' self-signed certificate becomes a trusted anchor, so only the name decides.
  ::setenv("SSL_CERT_FILE", peer.cert.c_str(), 1);
  const std::string port = std::to_string(peer.port);
  struct Case {
    std::string host;
    bool trust;
    bool connects;
  };
  // Port and server stay the same in all three cases. The name in the certificate connects, the
  // other name is refused, and the other name connects again once certificates are trusted without
  // a check.
  const Case cases[] = {
      {"localhost:" + port, false, true},
      {other + ":" + port, false, false},
      {other + ":" + port, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.trust ? " trusted" : ""));
    job_.last_error.clear();
    auto client = NewClient(peer, Security::kExplicit);
    client->Host = c.host;
    client->TrustInsecureCerts = c.trust;
    EXPECT_EQ(client->Connect(job_), c.connects) << job_.last_error;
    if (c.connects) {
      EXPECT_TRUE(client->Close(job_));
    } else {
      // rfind with position 0 tests for a prefix. The refusal has to come from the TLS layer; a
      // network error would mean that the name was never checked.
      EXPECT_EQ(job_.last_error.rfind("tls: ", 0), 0u) << job_.last_error;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(FtpsClientTest, SetModeSwitchesTheTransferType) {
  FtpPeer peer = FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  auto client = NewClient(peer, Security::kPlain);
  ASSERT_TRUE(client->Connect(job_));
  EXPECT_TRUE(client->SetMode(job_, remote::ftps::kModeAscii));
  EXPECT_EQ(job_.Tail().back(), "FTP mode set to A (ASCII)");
  EXPECT_EQ(job_.Records("FTP-SETMODE").back()["message"], "FTP mode set to A (ASCII)");
  EXPECT_TRUE(client->SetMode(job_, remote::ftps::kModeBinary));
  EXPECT_EQ(job_.Tail().back(), "FTP mode set to I (BINARY)");
  const std::size_t records = job_.Records("FTP-SETMODE").size();
  // Neither of the two known modes: the call fails without adding a record, so the earlier count
  // must still hold.
  EXPECT_FALSE(client->SetMode(job_, 2));
  EXPECT_EQ(job_.Records("FTP-SETMODE").size(), records);
  EXPECT_TRUE(client->Close(job_));
}

// The real peers all accept "TYPE A"; a scripted server stands in for one that refuses it.
TEST_F(FtpsClientTest, SetModeRefusedByTheServerKeepsItsReply) {
  remote::ftp::testing::ScriptedServer server({"220 ready", "331 password", "230 logged in",
                                               "211 no features", "200 binary", "504 TYPE A not implemented",
                                               "221 bye"});
  FtpsClient client(job_);
  client.Host = server.address();
  client.User = "u";
  client.Pass = "p";
  ASSERT_TRUE(client.Connect(job_)) << job_.last_error;
  EXPECT_FALSE(client.SetMode(job_, remote::ftps::kModeAscii));
  // The last error is the server's reply word for word, while the tail puts "ERROR: " in front of
  // it.
  EXPECT_EQ(job_.last_error, "504 TYPE A not implemented");
  EXPECT_EQ(job_.Tail().back(), "ERROR: 504 TYPE A not implemented");
  EXPECT_EQ(job_.Records("FTP-SETMODE").back()["status"], 400);
}

TEST_F(FtpsClientTest, CloseEndsTheSessionAndTheClient) {
  FtpPeer peer = FindPyftpdlibPeer();
  OMBRIX_REQUIRE_PEER(peer);
  auto client = NewClient(peer, Security::kExplicit);
  ASSERT_TRUE(client->Connect(job_));
  // Set to something other than the default, so that the check after Close can tell that the
  // options were really reset.
  client->Options.UploadPolicy = remote::kAlwaysOverwrite;
  EXPECT_TRUE(client->Close(job_));
  OrderedJson record = job_.Records("FTP-DISCONNECT").back();
  EXPECT_EQ(record["status"], 200);
  EXPECT_EQ(record["message"], "FTP(E/S) connection terminated");
  EXPECT_EQ(job_.Tail().back(), "Connection closed");
  EXPECT_EQ(client->Options.UploadPolicy, remote::kNeverOverwrite);  // options dropped
  EXPECT_TRUE(client->ListDir(job_, "/", remote::kListAll).empty());
  EXPECT_EQ(job_.last_error, "client is closed: create a new client to connect again");
  // A second Close reports failure, unlike Quit on the underlying connection, which may be
  // repeated.
  EXPECT_FALSE(client->Close(job_));
}

TEST_F(FtpsClientTest, StatTellsAMissingPathFromAFile) {
  for (FtpPeer (*find)() : {FindVsftpdPeer, FindPureFtpdPeer}) {
    FtpPeer peer = find();
    SCOPED_TRACE(peer.name);
    OMBRIX_REQUIRE_PEER(peer);
    FtpScratch scratch(peer);
    // Written straight to the server's disk, without using the client under test. The text is
    // exactly 12 bytes long, the size expected below.
    std::ofstream(scratch.local() / "f.txt") << "twelve bytes";
    auto client = NewClient(peer, Security::kPlain);
    ASSERT_TRUE(client->Connect(job_));

    job_.last_error.clear();
    remote::StatObj missing = client->Stat(job_, scratch.remote() + "/nothing.txt");
    // Valid says that the question was answered and Exists gives the answer, so a missing path is
    // valid but absent. It still leaves an error and a record with status 500.
    EXPECT_TRUE(missing.Valid);
    EXPECT_FALSE(missing.Exists);
    EXPECT_FALSE(job_.last_error.empty());
    EXPECT_EQ(job_.Records("STAT").back()["status"], 500);

    remote::StatObj found = client->Stat(job_, scratch.remote() + "/f.txt");
    EXPECT_TRUE(found.Valid);
    EXPECT_TRUE(found.Exists);
    EXPECT_EQ(found.Stat.Type, "FILE");
    EXPECT_EQ(found.Stat.Size, 12);
    // Depending on the server the name comes back bare or with the full path; both forms are
    // accepted.
    EXPECT_TRUE(found.Stat.Name == "f.txt" || found.Stat.Name == scratch.remote() + "/f.txt")
        << found.Stat.Name;
    EXPECT_TRUE(client->Close(job_));
  }
}

TEST_F(FtpsClientTest, DelTreeRemovesTheFolderWithEverythingBelow) {
  FtpPeer peer = FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  FtpScratch scratch(peer);
  // Made through the server, so that its user owns (and may remove) everything.
  std::filesystem::create_directories(local_.path() / "tree/a/b");
  std::ofstream(local_.path() / "tree/a/b/f.txt") << "x";
  std::ofstream(local_.path() / "tree/top.txt") << "y";
  auto client = NewClient(peer, Security::kExplicit);
  ASSERT_TRUE(client->Connect(job_));
  const std::string tree = scratch.remote() + "/tree";
  ASSERT_TRUE(client->UploadR(job_, (local_.path() / "tree/*").string(), tree)) << job_.last_error;
  ASSERT_TRUE(std::filesystem::exists(scratch.local() / "tree/a/b/f.txt"));
  // The upload above has already added to the job's total, so the removal is measured as a
  // difference.
  const std::int64_t up_before = job_.Record().BytesUp;

  EXPECT_TRUE(client->DelTree(job_, tree)) << job_.last_error;
  EXPECT_FALSE(std::filesystem::exists(scratch.local() / "tree"));
  OrderedJson record = job_.Records("DELTREE").back();
  EXPECT_EQ(record["status"], 200);
  // The figure is the length of the path plus 5, so a path of 20 characters counts as 25. The
  // record and the job's running total must grow by the same amount.
  EXPECT_EQ(record["bytes_up"], static_cast<std::int64_t>(tree.size()) + 5);
  EXPECT_EQ(record["message"], "Directory removed [" + tree + "]");
  EXPECT_EQ(job_.Record().BytesUp - up_before, static_cast<std::int64_t>(tree.size()) + 5);
  EXPECT_EQ(job_.Tail().back(), "Directory removed: " + tree);

  // The tree is gone by now, so a second removal has to fail and leave an error; it is not taken
  // as already done.
  EXPECT_FALSE(client->DelTree(job_, tree));
  EXPECT_EQ(job_.Records("DELTREE").back()["status"], 500);
  EXPECT_FALSE(job_.last_error.empty());
  // The working folder moved during the removal; absolute paths still work.
  EXPECT_TRUE(client->MakeDir(job_, scratch.remote() + "/after"));
  EXPECT_TRUE(client->Close(job_));
}

TEST_F(FtpsClientTest, DotEntriesOfMlsdAreNeitherReportedNorDescended) {
  // pure-ftpd's MLSD carries "." and ".." (pyftpdlib's and vsftpd's listings do not).
  for (FtpPeer (*find)() : {FindPureFtpdPeer}) {
    FtpPeer peer = find();
    SCOPED_TRACE(peer.name);
    OMBRIX_REQUIRE_PEER(peer);
    FtpScratch scratch(peer);
    std::filesystem::create_directories(scratch.local() / "sub");
    std::ofstream(scratch.local() / "top.txt") << "top";
    std::ofstream(scratch.local() / "sub/low.txt") << "low";
    auto client = NewClient(peer, Security::kPlain);
    ASSERT_TRUE(client->Connect(job_));
    // The server does send them (else this test would prove nothing).
    auto raw = ConnectFtpMember(peer, Security::kPlain);
    ASSERT_NE(raw, nullptr);
    // Lists through the connection beneath the client, where the dot entries have not yet been
    // filtered out.
    auto listed = raw->conn().List(scratch.remote());
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& e) { return e.name == "."; }));
    (void)raw->conn().Quit();

    const std::size_t listings_before = job_.Records("LISTDIRR").size();
    std::vector<std::string> names;
    for (const DirList& entry : client->ListDirR(job_, scratch.remote(), remote::kListAll))
      names.push_back(entry.Name);
    std::sort(names.begin(), names.end());
    const std::string root = scratch.remote();
    EXPECT_EQ(names, (std::vector<std::string>{root + "/sub", root + "/sub/low.txt", root + "/top.txt"}));
    // One record for each folder listed, here the root and "sub". Going down into "." or ".."
    // would add more.
    EXPECT_EQ(job_.Records("LISTDIRR").size() - listings_before, 2u);

    // The pattern applies at every level, so sub/low.txt is fetched too and its folder is made
    // locally. The target is named after the peer.
    EXPECT_TRUE(client->DownloadR(job_, root + "/*.txt", (local_.path() / peer.name).string()));
    EXPECT_TRUE(std::filesystem::exists(local_.path() / peer.name / "top.txt"));
    EXPECT_TRUE(std::filesystem::exists(local_.path() / peer.name / "sub/low.txt"));
    EXPECT_TRUE(client->Close(job_));
  }
}

// ---- hostile or unusual servers, scripted ----------------------------------------------

using remote::ftp::testing::ScriptedServer;

// One script entry holding a whole multi-line reply: the server sends an entry per line received,
// so splitting it would spread the reply over several commands. The last line break is added on
// sending.
const char kMlstFeatures[] = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End";

// A member logged in to a scripted server that offers MLST (or nothing) and then answers
// with `then`, one line per command.
std::unique_ptr<remote::ftps::FtpsMember> ScriptedMember(ScriptedServer& server) {
  auto conn = remote::ftp::ServerConn::Dial(server.address());
  EXPECT_TRUE(conn.ok()) << conn.error();
  if (!conn.ok()) return nullptr;
  // Scripts used with this helper answer USER with 230, so no PASS follows and the next entry
  // already answers the feature query.
  remote::ftp::Status login = (*conn)->Login("user", "secret");
  EXPECT_TRUE(login.ok()) << login.message();
  return std::make_unique<remote::ftps::FtpsMember>(std::move(conn.value()), false);
}

TEST_F(FtpsClientTest, StatCountsOnlyTheServersNotFoundAsAbsence) {
  enum Outcome { kFound, kAbsent, kFailed };
  struct Case {
    const char* name;
    bool mlst;
    std::string answer;
    Outcome outcome;
  };
  // Absence is either a 550 reply or a STAT answer with nothing between its status lines.
  // Temporary refusals, unknown commands and unreadable lines count as failures, because taking
  // them for absence could lead a caller to overwrite a file that exists.
  const Case cases[] = {
      {"MLST with a fraction of a second", true,
       "250-Listing\r\n type=file;size=5;modify=20240131235959.123; /d/f.txt\r\n250 End", kFound},
      {"MLST: 550", true, "550 No such file or directory.", kAbsent},
      {"MLST: 550 without text", true, "550", kAbsent},
      {"MLST: a temporary refusal", true, "451 Requested action aborted: local error", kFailed},
      {"MLST: unknown command", true, "500 Unknown command.", kFailed},
      {"MLST: no readable line", true, "250-Listing\r\n what is this\r\n250 End", kFailed},
      {"STAT of a file", false, "213-Status follows:\r\n-rw-r--r-- 1 u g 5 Jan 5 2020 f.txt\r\n213 End",
       kFound},
      {"STAT: status lines and nothing between", false, "213-Status follows:\r\n213 End of status", kAbsent},
      {"STAT: 550", false, "550 No such file", kAbsent},
      {"STAT: no readable line", false, "213-Status follows:\r\n garbage here\r\n213 End", kFailed},
      {"STAT: refused", false, "530 Please login with USER and PASS.", kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {"220 ready", "230 welcome", c.mlst ? kMlstFeatures : "211 no features", "200 binary", c.answer});
    auto member = ScriptedMember(server);
    ASSERT_NE(member, nullptr);
    auto found = member->Stat("/d/f.txt");
    EXPECT_EQ(found.ok(), c.outcome == kFound) << found.error();
    // The two checks together tell three outcomes apart: for a failed lookup both ok() and
    // not_found() must be false.
    EXPECT_EQ(found.not_found(), c.outcome == kAbsent) << found.error();
    if (found.ok()) {
      EXPECT_EQ(found->name, "f.txt");
      EXPECT_EQ(found->size, 5);
      if (c.mlst) {
        // The server gave 23:59:59.123; the fraction is accepted but dropped, so the value ends in
        // 000.
        EXPECT_EQ(found->mtime_ms, 1'706'745'599'000);  // 2024-01-31T23:59:59Z
      }
    } else {
      EXPECT_FALSE(found.error().empty());
    }
    // The lookup must be the last thing sent, so no second command is tried after a refusal. The
    // server records a line before it answers it, so the text is complete here.
    EXPECT_TRUE(server.received().ends_with(std::string(c.mlst ? "MLST" : "STAT") + " /d/f.txt\r\n"));
  }
}

TEST_F(FtpsClientTest, AFailedLookupOfTheTargetFailsTheUploadInsteadOfOverwriting) {
  std::filesystem::create_directories(local_.path() / "up");
  std::ofstream(local_.path() / "up/a.txt") << "new content";
  // These three policies depend on what is known about the target, so each has to look it up
  // first.
  for (std::int64_t policy :
       {remote::kNeverOverwrite, remote::kOverwriteIfDiffSize, remote::kOverwriteIfNewer}) {
    SCOPED_TRACE(policy);
    // The folder exists (SIZE refused, CWD works); the lookup of the target fails.
    ScriptedServer server({"220 ready", "230 welcome", kMlstFeatures, "200 binary", "550 not a plain file",
                           "257 \"/\" is the current directory", "250 ok", "250 ok", "451 try again later"});
    // A fresh job per policy, so the counters checked below start from zero.
    TestJob job;
    FtpsClient client(job);
    client.Host = server.address();
    client.User = "user";
    client.Pass = "secret";
    ASSERT_TRUE(client.Connect(job)) << job.last_error;
    client.Options.UploadPolicy = policy;
    // After the login the script answers SIZE with 550, the query for the current folder with 257,
    // CWD into /up and CWD back to / with 250 each, and MLST for the target with 451.
    EXPECT_FALSE(client.Upload(job, (local_.path() / "up/*.txt").string(), "/up"));
    EXPECT_EQ(job.Record().FailedUploads, 1);
    // Counting the file as skipped would hide the failed lookup behind a result that looks normal.
    EXPECT_EQ(job.Record().SkippedUploads, 0);
    EXPECT_EQ(job.last_error, "451 try again later");
    // Nothing was sent after the lookup: no data connection, no STOR.
    EXPECT_TRUE(server.received().ends_with("CWD /\r\nMLST /up/a.txt\r\n")) << server.received();
  }
}

TEST_F(FtpsClientTest, ALoginRefusedWithoutTextDoesNotConnect) {
  ScriptedServer server({"220 ready", "530"});
  FtpsClient client(job_);
  client.Host = server.address();
  client.User = "user";
  client.Pass = "secret";
  EXPECT_FALSE(client.Connect(job_));
  // The reply has a code but no text. The bare code must be kept as the error, because an empty
  // message could be mistaken for success.
  EXPECT_EQ(job_.last_error, "530");
  EXPECT_EQ(job_.Records("FTP-CONNECT").back()["status"], 400);
  EXPECT_EQ(job_.Tail().back(), "Could not connect to FTP host " + client.Host);
}

TEST_F(FtpsClientTest, ListingTheEmptyCurrentFolderSendsNoBareCwd) {
  const PeerMode peers[] = {
      {"vsftpd", FindVsftpdPeer, Security::kExplicit},
      {"pure-ftpd", FindPureFtpdPeer, Security::kExplicit},
      {"pyftpdlib", FindPyftpdlibPeer, Security::kPlain},
  };
  for (const PeerMode& mode : peers) {
    SCOPED_TRACE(mode.name);
    FtpPeer peer = mode.find();
    OMBRIX_REQUIRE_PEER(peer);
    FtpScratch scratch(peer);
    auto member = ConnectFtpMember(peer, mode.security);
    ASSERT_NE(member, nullptr);
    // Moves away from the login folder, so that a CWD which returned there would be noticed when
    // the working folder is compared below.
    ASSERT_TRUE(member->conn().ChangeDir(scratch.remote()).ok());
    auto listed = member->List("");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed->empty());
    // The working folder is still the scratch folder.
    EXPECT_EQ(member->conn().CurrentDir().value(), scratch.remote());
    (void)member->conn().Quit();
  }
}

TEST_F(FtpsClientTest, TreesDeeperThanTheBoundFailWithTheBound) {
  // A real tree one level deeper than the bound stands for a looping server (a link loop
  // on disk would end after 40 levels, the kernel's own limit on links in a path).
  const PeerMode peers[] = {
      {"vsftpd", FindVsftpdPeer, Security::kPlain},
      {"pure-ftpd", FindPureFtpdPeer, Security::kPlain},
      {"pyftpdlib", FindPyftpdlibPeer, Security::kPlain},
  };
  for (const PeerMode& mode : peers) {
    SCOPED_TRACE(mode.name);
    FtpPeer peer = mode.find();
    OMBRIX_REQUIRE_PEER(peer);
    FtpScratch scratch(peer);
    std::filesystem::path deep = scratch.local();
    // The loop includes the bound itself, so it runs once more than the bound: with a bound of 3
    // it makes four nested folders. Every folder but the deepest gets a file, so a partial result
    // would not be empty.
    for (int level = 0; level <= remote::kMaxTreeDepth; ++level) {
      std::ofstream(deep / "f.txt") << "f";
      deep /= "d";
      std::filesystem::create_directory(deep);
    }
    std::filesystem::path owner = scratch.local();
    struct stat st {};
    ASSERT_EQ(::stat(owner.c_str(), &st), 0);
    // Hands everything below the scratch folder to that folder's owner, because the test process
    // made it and the server works under its own user. The iterator does not visit the top folder,
    // which already has the right owner.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(owner)) {
      (void)::chown(entry.path().c_str(), st.st_uid, st.st_gid);
    }
    job_.ClearTail();
    auto client = NewClient(peer, Security::kPlain);
    ASSERT_TRUE(client->Connect(job_));
    const std::string root = scratch.remote();
    const std::string bound = remote::DepthBoundError(root);

    const std::size_t listings_before = job_.Records("LISTDIRR").size();
    job_.last_error.clear();
    // The upper levels can be read without trouble, yet the result must be empty: a tree cut off
    // at the bound is not passed off as complete.
    EXPECT_TRUE(client->ListDirR(job_, root, remote::kListAll).empty());
    EXPECT_EQ(job_.last_error, bound);
    std::vector<OrderedJson> listings = job_.Records("LISTDIRR");
    listings.erase(listings.begin(), listings.begin() + static_cast<std::ptrdiff_t>(listings_before));
    // The root counts as level 0 and levels up to the bound are listed, so a bound of 3 gives four
    // records. The folder one level further down is refused before it is listed.
    EXPECT_EQ(listings.size(), static_cast<std::size_t>(remote::kMaxTreeDepth) + 1);
    // The failure at the bottom travels back up, so each enclosing listing is recorded as failed
    // too.
    for (const OrderedJson& record : listings) EXPECT_EQ(record["status"], 404);
    std::vector<std::string> tail = job_.Tail();
    // Although every level fails, the message may appear in the tail just once.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "ERROR: " + bound), 1);

    job_.last_error.clear();
    EXPECT_TRUE(client->ListFilesR(job_, root, "*.txt").empty());
    EXPECT_EQ(job_.last_error, bound);

    job_.last_error.clear();
    EXPECT_FALSE(client->DownloadR(job_, root + "/*.txt", (local_.path() / mode.name).string()));
    // Here the root is what remains of the path once the pattern is cut off, so it keeps its
    // trailing slash and the message differs from the one above.
    EXPECT_EQ(job_.last_error, remote::DepthBoundError(root + "/"));
    // The walk of the tree failed, not the transfer of a file, so the file counter stays at zero.
    EXPECT_EQ(job_.Record().FailedDownloads, 0);
    EXPECT_TRUE(client->Close(job_));
  }
}

TEST_F(FtpsClientTest, MfmtSendsTheLocalTimeInUtcWhateverTheZone) {
  // 1,600,000,000 seconds after the epoch is 2020-09-13 12:26:40 UTC; the 999 milliseconds are cut
  // off, not rounded up.
  EXPECT_EQ(remote::ftps::MfmtTime(1'600'000'000'999), "20200913122640");
  EXPECT_EQ(remote::ftps::MfmtTime(0), "19700101000000");

  FtpPeer peer = FindPureFtpdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  FtpScratch scratch(peer);
  const char* zone = std::getenv("TZ");
  // Copied because the setenv call that follows may invalidate the text getenv returned.
  // Afterwards the pointer serves only to tell an unset variable from an empty one.
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const std::string file = (local_.path() / "stamped.txt").string();
  std::ofstream(file) << "stamped";
  // Sets both the access and the modification time to the moment used above. New York is four
  // hours behind UTC on that date, so sending the local clock time would move the stamp by 14,400
  // seconds.
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto client = NewClient(peer, Security::kPlain);
  ASSERT_TRUE(client->Connect(job_));
  EXPECT_TRUE(client->Upload(job_, file, scratch.remote()));
  EXPECT_EQ(job_.Tail().back(), "TOUCHED [" + scratch.remote() + "/stamped.txt]");
  struct stat st {};
  ASSERT_EQ(::stat((scratch.local() / "stamped.txt").c_str(), &st), 0);
  // Read from the server's disk, so it shows what the server made of the command and not just what
  // was sent.
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_TRUE(client->Close(job_));
  // The environment belongs to the whole process, so the zone is put back for the tests that
  // follow; a variable that was unset is removed again, not left empty.
  if (zone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(FtpsClientTest, UploadCountsTheLocalSizeAndFailuresStayOutOfLastErrorUntilThePass) {
  FtpPeer peer = FindPyftpdlibPeer();
  OMBRIX_REQUIRE_PEER(peer);
  FtpScratch scratch(peer);
  const std::string file = (local_.path() / "plain.txt").string();
  std::ofstream(file) << "0123456789";
  auto client = NewClient(peer, Security::kPlain);
  ASSERT_TRUE(client->Connect(job_));
  // Encrypted, more bytes go over the wire than the file holds; the figure is the file's.
  client->Options.OTFE = true;
  client->Options.OTFEKey = "key";
  EXPECT_TRUE(client->Upload(job_, file, scratch.remote()));
  // The stored file is larger than the ten bytes of the original, which shows that the option took
  // effect.
  EXPECT_GT(std::filesystem::file_size(scratch.local() / "plain.txt"), 10u);
  // file.size() is the length of the local path, not of the file. With a path of 30 characters the
  // record shows 30 + 4 + 10 = 44, where 10 is the size of the unencrypted content.
  EXPECT_EQ(job_.Records("PUT").back()["bytes_up"], static_cast<std::int64_t>(file.size()) + 4 + 10);

  // A download whose local folder cannot be made: the step records the failure, the pass
  // sets LastError from the outcome.
  std::ofstream(local_.path() / "blocker") << "a file";
  job_.last_error.clear();
  // The local target is an ordinary file, so no folder can be made there and the download fails on
  // this side although the server's file is fine.
  EXPECT_FALSE(client->Download(job_, scratch.remote() + "/plain.txt", (local_.path() / "blocker").string()));
  EXPECT_EQ(job_.Records("GET").back()["status"], 500);
  // Last error and record must carry the same text, so the reason noted by the step is not lost
  // when the pass ends.
  EXPECT_EQ(job_.last_error, job_.Records("GET").back()["message"]);
  EXPECT_TRUE(client->Close(job_));
}

}  // namespace
}  // namespace ombrix::testing

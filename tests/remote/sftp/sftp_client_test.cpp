// SftpClient's own operations (Connect, Close, DelTree) and their reporting, against the
// OpenSSH server of tests/peers/ on loopback. The shared operations and the transfer
// engine run in the conformance suite.
#include "remote/sftp/sftp_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "sftp_test_support.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

using remote::sftp::SftpClient;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool TailHas(const TestJob& job, const std::string& line) {
  std::vector<std::string> tail = job.Tail();
  return std::find(tail.begin(), tail.end(), line) != tail.end();
}

class SftpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { OMBRIX_REQUIRE_PEER(peer_); }

  std::unique_ptr<SftpClient> PasswordClient() {
    auto client = std::make_unique<SftpClient>(job_);
    client->Host = peer_.address;
    client->User = peer_.password_user;
    client->Pass = peer_.password;
    client->HostKeySHA256 = PeerHostKey(peer_).fingerprints.sha256;
    return client;
  }

  SshdPeer peer_ = FindSshdPeer();
  TestJob job_;
  TempDir dir_;
};

TEST_F(SftpClientTest, ConnectPinsTheHostKeyAndReportsEachStep) {
  // No fingerprint set: refused, and the server's values are there to be pinned.
  SftpClient unpinned(job_);
  unpinned.Host = peer_.address;
  unpinned.User = peer_.password_user;
  unpinned.Pass = peer_.password;
  EXPECT_FALSE(unpinned.Connect(job_));
  const sftp::HostKey expected = PeerHostKey(peer_);
  EXPECT_EQ(unpinned.HostKeyType, expected.type);
  EXPECT_EQ(unpinned.HostKeySHA256, expected.fingerprints.sha256);
  EXPECT_EQ(unpinned.HostKeyMD5, expected.fingerprints.md5);
  ASSERT_EQ(job_.Records("SSH-CONNECT").size(), 1u);
  EXPECT_EQ(job_.Records("SSH-CONNECT")[0]["status"], 412);
  EXPECT_EQ(job_.Records("SSH-CONNECT")[0]["host"], peer_.address);
  EXPECT_TRUE(TailHas(job_, "ERROR: Could not connect to " + peer_.address + " (" + job_.last_error + ")"));

  // Pinned in capitals: accepted; the banner is kept; both steps are reported.
  SftpClient pinned(job_);
  pinned.Host = peer_.address;
  pinned.User = peer_.password_user;
  pinned.Pass = peer_.password;
  pinned.HostKeySHA256 = Upper(expected.fingerprints.sha256);
  job_.feedback = true;
  ASSERT_TRUE(pinned.Connect(job_)) << job_.last_error;
  EXPECT_EQ(pinned.HostKeySHA256, expected.fingerprints.sha256);
  EXPECT_EQ(pinned.HostID, ReadFile(peer_.dir / "banner.txt"));
  EXPECT_EQ(job_.Records("SSH-CONNECT").back()["message"], "connected to SSH server");
  ASSERT_EQ(job_.Records("SFTP-OPEN").size(), 1u);
  EXPECT_EQ(job_.Records("SFTP-OPEN")[0]["status"], 200);
  EXPECT_FALSE(job_.Records("SFTP-OPEN")[0].contains("host"));
  const std::vector<std::string> tail = job_.Tail();
  for (const char* line :
       {"Connecting to ", "Connected to ", "Opening SFTP subsystem", "SFTP subsystem opened"}) {
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [&](const std::string& l) {
      return l.rfind(line, 0) == 0;
    })) << line;
  }
  EXPECT_FALSE(pinned.Connect(job_));  // one connection per client

  EXPECT_TRUE(pinned.Close(job_));
  EXPECT_EQ(job_.Records("SFTP-CLOSE").back()["message"], "SFTP subsystem closed");
  EXPECT_EQ(job_.Records("SSH-DISCONNECT").back()["message"], "SSH connection terminated");
  EXPECT_TRUE(TailHas(job_, "Connection closed"));
  EXPECT_TRUE(pinned.ListDir(job_, "/", 0).empty());  // closed for good
  EXPECT_FALSE(job_.last_error.empty());
}

TEST_F(SftpClientTest, KeyFilesAndAddressesFailBeforeOrAtTheDial) {
  const std::filesystem::path d = dir_.path();
  RunTool({"puttygen", (peer_.dir / "client_rsa").string(), "-O", "private", "--ppk-param", "version=2", "-o",
           (d / "client.PPK").string()},
          d);
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "ed").string()}, d);
  RunTool({"puttygen", (d / "ed").string(), "-O", "private", "--ppk-param", "version=2", "-o",
           (d / "ed.ppk").string()},
          d);

  struct Case {
    std::string host, key_file, key_pass;
    bool connects;
    std::string error;  // LastError starts with this
  };
  const std::string missing = (d / "missing_key").string();
  const Case cases[] = {
      {peer_.address, (d / "client.PPK").string(), "", true, ""},
      {peer_.address, (peer_.dir / "client_rsa.pem").string(), "", true, ""},
      {peer_.address, missing, "", false, "key file not found [" + missing + "]"},
      {peer_.address, (d / "ed.ppk").string(), "", false,
       "The provided key doesn't appear to be in RSA format"},
      {peer_.address, (peer_.dir / "client_rsa").string(), "not needed", false, ""},
      {"127.0.0.1", "", "", false, ""},  // no port: cannot be dialled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.key_file);
    SftpClient client(job_);
    client.Host = c.host;
    client.User = peer_.key_user;
    client.KeyFile = c.key_file;
    client.KeyFilePass = c.key_pass;
    client.HostKeySHA256 = PeerHostKey(peer_).fingerprints.sha256;
    job_.last_error.clear();
    EXPECT_EQ(client.Connect(job_), c.connects) << job_.last_error;
    if (!c.connects) {
      EXPECT_FALSE(job_.last_error.empty());
    }
    if (!c.error.empty()) {
      EXPECT_EQ(job_.last_error.rfind(c.error, 0), 0u) << job_.last_error;
    }
    EXPECT_EQ(job_.Records("SSH-CONNECT").back()["status"], c.connects ? 200 : 412);
    if (c.connects) {
      EXPECT_TRUE(client.Close(job_));
    }
  }
  EXPECT_TRUE(TailHas(job_, "ERROR: Could not load key [" + missing + "]: file not found"));
}

TEST_F(SftpClientTest, DelTreeRemovesFilesThenFoldersDeepestFirst) {
  RemoteScratch scratch(peer_);
  scratch.Put("tree/a.txt", "a");
  scratch.Put("tree/sub/b.txt", "b");
  scratch.MakeFolder("tree/sub/empty");
  std::unique_ptr<SftpClient> client = PasswordClient();
  ASSERT_TRUE(client->Connect(job_)) << job_.last_error;

  const std::string tree = scratch / "tree";
  ASSERT_TRUE(client->DelTree(job_, tree)) << job_.last_error;
  EXPECT_FALSE(std::filesystem::exists(tree));
  std::vector<OrderedJson> removals = job_.Records("DELTREE-ITERATOR");
  ASSERT_EQ(removals.size(), 5u);              // two files, two folders below, the root
  EXPECT_EQ(removals.back()["params"], tree);  // the root goes last
  EXPECT_EQ(removals.back()["message"], "Deleted [" + tree + "]");
  EXPECT_FALSE(removals.back().contains("latency"));
  OrderedJson done = job_.Records("DELTREE").back();
  EXPECT_EQ(done["status"], 200);
  EXPECT_EQ(done["bytes_up"], static_cast<std::int64_t>(tree.size()) + 5);
  EXPECT_EQ(job_.Record().BytesUp, static_cast<std::int64_t>(tree.size()) + 5);

  // A missing tree is an error of the walk itself.
  EXPECT_FALSE(client->DelTree(job_, tree));
  EXPECT_EQ(job_.last_error, "file does not exist");
  EXPECT_EQ(job_.Records("DELTREE").back()["status"], 500);
  EXPECT_TRUE(client->Close(job_));
}

TEST_F(SftpClientTest, ASilentServerFailsAnOperationByTheTimeOutOrByAHalt) {
  using namespace std::chrono_literals;
  EXPECT_EQ(SftpClient(job_).InactivityTimeout, 60);
  for (bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halt" : "time-out");
    TestJob job;
    SftpClient client(job);
    client.Host = peer_.address;
    client.User = peer_.password_user;
    client.Pass = peer_.password;
    client.HostKeySHA256 = PeerHostKey(peer_).fingerprints.sha256;
    client.InactivityTimeout = halt ? 0 : 1;  // 0: no time-out, only the halt ends the wait
    std::vector<int> before = OwnPortsTo(peer_.port);
    ASSERT_TRUE(client.Connect(job)) << job.last_error;
    std::vector<int> ports = OwnPortsTo(peer_.port);
    std::erase_if(ports, [&](int p) { return std::find(before.begin(), before.end(), p) != before.end(); });
    ASSERT_EQ(ports.size(), 1u);

    StoppedServer stopped(ports[0], peer_.port);
    ASSERT_GT(stopped.stopped(), 0u);
    std::thread halter([&] {
      if (!halt) return;
      std::this_thread::sleep_for(300ms);
      job.process.halts.Store(job.BoundJobID());
    });
    const auto start = std::chrono::steady_clock::now();
    remote::StatObj stat = client.Stat(job, "/");
    const auto waited = std::chrono::steady_clock::now() - start;
    halter.join();
    EXPECT_FALSE(stat.Valid);
    EXPECT_FALSE(stat.Exists);
    EXPECT_NE(job.last_error.find(halt ? "interrupted by job-halt signal"
                                       : "the server sent nothing for 1 s (inactivity time-out)"),
              std::string::npos)
        << job.last_error;
    EXPECT_LT(waited, halt ? 3s : 10s);  // hang guards, not speed targets
  }
}

}  // namespace
}  // namespace ombrix::testing

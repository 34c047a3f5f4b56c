// Connecting to the real OpenSSH peer on loopback: authentication with passwords and
// every kind of key file, host-key pinning, the banner, and dial errors.
#include "remote/sftp/ssh_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "remote/sftp/private_key.h"
#include "remote/sftp/sftp_session.h"
#include "sftp_test_support.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix::remote::sftp {
namespace {

using ::ombrix::testing::FindSshdPeer;
using ::ombrix::testing::PasswordOptions;
using ::ombrix::testing::PeerHostKey;
using ::ombrix::testing::PeerOptions;
using ::ombrix::testing::ReadFile;
using ::ombrix::testing::RunTool;
using ::ombrix::testing::SshdPeer;
using ::ombrix::testing::TempDir;

// Drives SshConnection against a real sshd on loopback and checks the status code, the message
// text and what the connection object still reports after a success or a refusal. The connecting
// tests start from PasswordOptions or PeerOptions, change the fields under test and call Connect
// on a fresh SshConnection. Expected values come from the peer itself: its banner file, its host
// key and its log. The checks follow the order of an SSH login, where the host key is judged first
// and credentials are offered only after it is accepted.
constexpr char kPhrase[] = "s3cret phrase";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold. "ab3f" becomes "AB3F"; digits stay as they are.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class SshConnectionTest : public ::testing::Test {
 protected:
  // peer_ is filled by its member initialiser while gtest constructs the fixture, which comes
  // before SetUp, so the macro sees the finished lookup. gtest builds a new fixture for each test,
  // so the lookup runs again each time.
  void SetUp() override { OMBRIX_REQUIRE_PEER(peer_); }
  SshdPeer peer_ = FindSshdPeer();
};

TEST_F(SshConnectionTest, PasswordLoginReportsHostKeyBannerAndKeyExchange) {
  SshConnection ssh;
  Status connected = ssh.Connect(PasswordOptions(peer_));
  ASSERT_TRUE(connected.ok()) << connected.message();
  HostKey expected = PeerHostKey(peer_);
  // A literal, not the peer's value: the test also fixes which host key type the two sides agree
  // on.
  EXPECT_EQ(ssh.host_key().type, "ssh-ed25519");
  EXPECT_EQ(ssh.host_key().fingerprints.md5, expected.fingerprints.md5);
  EXPECT_EQ(ssh.host_key().fingerprints.sha1, expected.fingerprints.sha1);
  EXPECT_EQ(ssh.host_key().fingerprints.sha256, expected.fingerprints.sha256);
  EXPECT_EQ(ssh.banner(), ReadFile(peer_.dir / "banner.txt"));
  EXPECT_EQ(ssh.key_exchange(), "curve25519-sha256");
  EXPECT_TRUE(ssh.Disconnect().ok());
  // Disconnecting twice is allowed; the second call has nothing left to close and must still
  // report success.
  EXPECT_TRUE(ssh.Disconnect().ok());
}

// The host key arrives during key exchange and the banner during authentication, so both are
// already stored when the password is turned down. Connect must not wipe them on failure.
TEST_F(SshConnectionTest, WrongPasswordIsRefusedButBannerAndKeyAreKnown) {
  SshConnection ssh;
  ConnectOptions options = PasswordOptions(peer_);
  options.password = "not the password";
  Status connected = ssh.Connect(options);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.code(), Errc::kAuthentication);
  EXPECT_NE(connected.message().find("password"), std::string::npos) << connected.message();
  EXPECT_EQ(ssh.banner(), ReadFile(peer_.dir / "banner.txt"));
  EXPECT_EQ(ssh.host_key().fingerprints.sha256, PeerHostKey(peer_).fingerprints.sha256);
}

TEST_F(SshConnectionTest, NoCredentialsIsRefused) {
  SshConnection ssh;
  // The user name is valid here; the message checked below shows that the refusal is about having
  // nothing to offer.
  Status connected = ssh.Connect(PeerOptions(peer_, peer_.password_user));
  EXPECT_EQ(connected.code(), Errc::kAuthentication);
  EXPECT_NE(connected.message().find("neither a password nor a key"), std::string::npos)
      << connected.message();
}

// The peer's authorised RSA key in every form a user may hand in; each must log in.
TEST_F(SshConnectionTest, KeyFilesOfEveryFormatLogIn) {
  // The conversions run on copies because ssh-keygen -p rewrites its key file in place; working on
  // the peer's own files would change them for the other tests.
  TempDir dir;
  const auto& d = dir.path();
  std::filesystem::copy_file(peer_.dir / "client_rsa", d / "openssh");
  std::filesystem::copy_file(peer_.dir / "client_rsa.pem", d / "key.pem");
  // puttygen takes a new passphrase from a file, while ssh-keygen takes it as an argument, so the
  // phrase is needed in both forms.
  dir.Write("phrase", kPhrase);
  RunTool({"cp", "openssh", "openssh_enc"}, d);
  // -P gives the old, empty passphrase and -N the new one, which encrypts the copy but leaves it
  // in OpenSSH format.
  RunTool({"ssh-keygen", "-q", "-p", "-P", "", "-N", kPhrase, "-f", "openssh_enc"}, d);
  RunTool({"cp", "openssh", "enc.pem"}, d);
  // Adding -m PEM makes the same passphrase change also rewrite the key from OpenSSH format to
  // PEM.
  RunTool({"ssh-keygen", "-q", "-p", "-m", "PEM", "-P", "", "-N", kPhrase, "-f", "enc.pem"}, d);
  RunTool({"puttygen", "openssh", "-O", "private", "--ppk-param", "version=2", "-o", "key.ppk"}, d);
  // The upper-case extension is deliberate: loading must work for it just as for key.ppk.
  RunTool({"puttygen", "openssh", "-O", "private", "--ppk-param", "version=2", "--new-passphrase", "phrase",
           "-o", "enc.PPK"},
          d);
  struct Case {
    const char* file;
    std::string phrase;
  } cases[] = {{"openssh", ""},      {"openssh_enc", kPhrase}, {"key.pem", ""},
               {"enc.pem", kPhrase}, {"key.ppk", ""},          {"enc.PPK", kPhrase}};
  for (const auto& c : cases) {
    Result<PrivateKey> key = LoadPrivateKey((d / c.file).string(), c.phrase);
    // An ASSERT, because the key is dereferenced below. The login check is an EXPECT, so one
    // refused format does not hide the results of those after it.
    ASSERT_TRUE(key.ok()) << c.file << ": " << key.error();
    ConnectOptions options = PeerOptions(peer_, peer_.key_user);
    options.key = *key;
    SshConnection ssh;
    Status connected = ssh.Connect(options);
    EXPECT_TRUE(connected.ok()) << c.file << ": " << connected.message();
  }
}

TEST_F(SshConnectionTest, UnauthorisedKeyIsRefused) {
  TempDir dir;
  // A newly made key loads without trouble but is not among those the peer authorises, so the
  // refusal has to come from the server during authentication and not from LoadPrivateKey.
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "stranger"}, dir.path());
  Result<PrivateKey> key = LoadPrivateKey((dir.path() / "stranger").string(), "");
  ASSERT_TRUE(key.ok()) << key.error();
  ConnectOptions options = PeerOptions(peer_, peer_.key_user);
  options.key = *key;
  SshConnection ssh;
  Status connected = ssh.Connect(options);
  EXPECT_EQ(connected.code(), Errc::kAuthentication);
  EXPECT_NE(connected.message().find("publickey"), std::string::npos) << connected.message();
}

// With both given, the password goes first; the key user has no password, so only the
// key that follows lets it in. The server's log shows the order for this connection.
TEST_F(SshConnectionTest, PasswordIsOfferedBeforeTheKey) {
  Result<PrivateKey> key = LoadPrivateKey((peer_.dir / "client_rsa").string(), "");
  ASSERT_TRUE(key.ok()) << key.error();
  ConnectOptions options = PeerOptions(peer_, peer_.key_user);
  options.password = "anything";
  options.key = *key;
  SshConnection ssh;
  Status connected = ssh.Connect(options);
  ASSERT_TRUE(connected.ok()) << connected.message();
  // The log holds other connections too, and the client's port picks out this one. The closing
  // space stops a prefix match: " port 5022 " does not match a line for port 50221. The port is
  // read while the connection is still open.
  std::string port = " port " + std::to_string(ssh.local_port().value()) + " ";
  ASSERT_TRUE(ssh.Disconnect().ok());
  std::string log = ReadFile(peer_.dir / "sshd.log");
  // rfind takes the latest match, so an older connection that happened to use the same local port
  // does not count.
  auto failed_password = log.rfind("Failed password for " + peer_.key_user + " from 127.0.0.1" + port);
  auto accepted_key = log.rfind("Accepted publickey for " + peer_.key_user + " from 127.0.0.1" + port);
  ASSERT_NE(failed_password, std::string::npos) << "no failed password attempt logged for" << port;
  ASSERT_NE(accepted_key, std::string::npos) << "no accepted key logged for" << port;
  // The log is appended to, so a smaller offset means an earlier event.
  EXPECT_LT(failed_password, accepted_key);
}

TEST_F(SshConnectionTest, NoExpectedFingerprintRefusesButShowsTheServersValues) {
  ConnectOptions options = PasswordOptions(peer_);
  // PasswordOptions supplies a matching fingerprint, or the plain password login would be refused;
  // clearing it leaves nothing to compare the host key with.
  options.expected = {};
  SshConnection ssh;
  Status connected = ssh.Connect(options);
  ASSERT_EQ(connected.code(), Errc::kHostKeyRefused) << connected.message();
  HostKey expected = PeerHostKey(peer_);
  EXPECT_EQ(ssh.host_key().type, expected.type);
  EXPECT_EQ(ssh.host_key().fingerprints.sha256, expected.fingerprints.sha256);
  EXPECT_EQ(ssh.host_key().fingerprints.sha1, expected.fingerprints.sha1);
  EXPECT_EQ(ssh.host_key().fingerprints.md5, expected.fingerprints.md5);
  EXPECT_NE(connected.message().find(expected.fingerprints.sha256), std::string::npos) << connected.message();
  // The server sends its banner in the authentication phase, so an empty banner shows that the
  // connection stopped before that phase.
  EXPECT_TRUE(ssh.banner().empty()) << "no credentials may be sent to a refused host";
}

// Empty fingerprints are left out of the comparison and each filled one must match, so a single
// wrong value outweighs two right ones. At least one must be given, as the test before this one
// shows.
TEST_F(SshConnectionTest, EveryGivenFingerprintMustMatch) {
  HostKey real = PeerHostKey(peer_);
  const HostKeyFingerprints& f = real.fingerprints;
  // Zeros in the length of the real value, so that the mismatch lies in the digits and not in the
  // size.
  std::string wrong_sha1(f.sha1.size(), '0');
  // The fingerprints are listed in the order MD5, SHA-1, SHA-256. The upper-case row requires a
  // comparison that ignores case, and the last row uses a genuine fingerprint that belongs to a
  // different key.
  struct Case {
    const char* name;
    HostKeyFingerprints expected;
    bool accepted;
  } cases[] = {
      {"SHA-256 in upper case", {"", "", Upper(f.sha256)}, true},
      {"MD5 alone", {f.md5, "", ""}, true},
      {"all three", {f.md5, f.sha1, f.sha256}, true},
      {"one wrong of three", {f.md5, wrong_sha1, f.sha256}, false},
      {"SHA-1 alone, wrong", {"", wrong_sha1, ""}, false},
      {"SHA-256 of another key",
       {"", "", ::ombrix::testing::HostKeyFromPubFile(peer_.dir / "host_rsa.pub").fingerprints.sha256},
       false},
  };
  for (const auto& c : cases) {
    ConnectOptions options = PasswordOptions(peer_);
    options.expected = c.expected;
    SshConnection ssh;
    Status connected = ssh.Connect(options);
    EXPECT_EQ(connected.ok(), c.accepted) << c.name << ": " << connected.message();
    if (!c.accepted) {
      EXPECT_EQ(connected.code(), Errc::kHostKeyRefused) << c.name;
    }
    // The server's real key is reported whether or not it was accepted.
    EXPECT_EQ(ssh.host_key().fingerprints.sha256, f.sha256) << c.name;
  }
}

TEST_F(SshConnectionTest, AddressesThatCannotBeDialled) {
  // Malformed addresses and a refused TCP connection share the code kDial, so only the message
  // tells them apart. 70000 is above the highest port, 65535; "::1:22" is ambiguous without
  // brackets; and the row without a host uses the peer's live port, so silently assuming loopback
  // would connect and fail the test.
  struct Case {
    std::string address;
    const char* error_part;
  } cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:ssh", "invalid port"},
      {"127.0.0.1:70000", "invalid port"},
      {"::1:22", "too many colons"},
      {":" + std::to_string(peer_.port), "missing host"},
      // Nothing listens on port 1 on loopback: the TCP connection is refused.
      {"127.0.0.1:1", "could not connect to 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    ConnectOptions options = PasswordOptions(peer_);
    options.address = c.address;
    SshConnection ssh;
    Status connected = ssh.Connect(options);
    EXPECT_EQ(connected.code(), Errc::kDial) << c.address;
    EXPECT_NE(connected.message().find(c.error_part), std::string::npos)
        << c.address << ": " << connected.message();
  }
}

// The brackets only mark where the IPv6 host ends, so they are dropped from the result:
// "[::1]:2222" gives "::1" and 2222.
TEST_F(SshConnectionTest, BracketedAddressIsSplit) {
  Result<std::pair<std::string, int>> split = SplitHostPort("[::1]:2222");
  ASSERT_TRUE(split.ok()) << split.error();
  EXPECT_EQ(split->first, "::1");
  EXPECT_EQ(split->second, 2222);
}

// The session outlives the connection it runs over. Calls on it after Disconnect must return an
// error, and so must opening another channel.
TEST_F(SshConnectionTest, ChannelFailsCleanlyAfterDisconnect) {
  SshConnection ssh;
  ASSERT_TRUE(ssh.Connect(PasswordOptions(peer_)).ok());
  auto channel = ssh.OpenSftpChannel();
  ASSERT_TRUE(channel.ok()) << channel.error();
  auto session = SftpSession::Start(std::move(channel).value());
  ASSERT_TRUE(session.ok()) << session.error();
  // Shows that the session worked first, so the failure after Disconnect can be put down to the
  // disconnect.
  EXPECT_TRUE((*session)->RealPath(".").ok());
  ASSERT_TRUE(ssh.Disconnect().ok());
  Result<std::string> after = (*session)->RealPath(".");
  EXPECT_FALSE(after.ok());
  EXPECT_FALSE(ssh.OpenSftpChannel().ok());
}

}  // namespace
}  // namespace ombrix::remote::sftp

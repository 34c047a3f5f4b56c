// FTPS specifics against the real servers: TLS session reuse on every data connection
// (vsftpd refuses data connections that do not resume the control connection's
// session), and certificate verification by name.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "ftp_test_support.h"
#include "remote/ftp/server_conn.h"

namespace ombrix::remote::ftp {
namespace {

using ::ombrix::testing::FtpPeer;
using testing::ReadAll;
using testing::Security;
using testing::StringReader;

// Checks two properties of FTPS connections: that data connections resume the control connection's
// TLS session, and that the dial accepts or refuses a certificate according to its name and
// issuer. The reuse suite runs uploads, listings and downloads in turn on one session and asks
// after each whether the latest data connection resumed. The name suite dials several times with
// different TLS settings and compares the exact error text. Both take the same parameter type,
// though the name suite uses just its label, finder and security mode.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An aggregate whose last two fields have defaults, so a row may stop after the security mode; it
// then expects resumption and sets no upper TLS version.
struct ReuseCase {
  const char* label;
  FtpPeer (*find)();
  Security security;
  // pure-ftpd issues no session tickets on the control connection, so there is nothing
  // to resume (and it does not ask for it).
  bool resumes = true;
  std::optional<TlsVersion> max_version;
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.label; }

class FtpTlsReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(FtpTlsReuseTest, EveryDataConnectionResumesTheSessionWhenOffered) {
  FtpPeer peer = GetParam().find();
  OMBRIX_REQUIRE_PEER(peer);
  // Checks the configuration first: if the server did not insist on reuse, transfers that succeed
  // would prove less than the test claims.
  if (peer.name == "vsftpd") {
    // The point of the test: this server refuses data connections without reuse.
    EXPECT_NE(FileText(peer.dir / "explicit.conf").find("require_ssl_reuse=YES"), std::string::npos);
    EXPECT_NE(FileText(peer.dir / "implicit.conf").find("require_ssl_reuse=YES"), std::string::npos);
  }
  Security security = GetParam().security;
  DialOptions options = testing::PeerOptions(peer, security);
  // Relies on PeerOptions having filled in the TLS settings, which is why the table below has no
  // plain FTP row.
  options.tls->max_version = GetParam().max_version;
  auto conn = ServerConn::Dial(testing::PeerAddress(peer, security), std::move(options));
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE((*conn)->Login(peer.user, peer.password).ok());
  ServerConn& c = **conn;
  std::string dir = JoinPath(peer.remote_home, testing::UniqueName("tls"));
  ASSERT_TRUE(c.MakeDir(dir).ok());
  // Uploads, listings and downloads in turn: each opens a fresh data connection.
  for (int i = 0; i < 4; ++i) {
    std::string name = dir + "/f" + std::to_string(i);
    // Each round has its own size and letter: round 0 stores 1000 times "a", round 3 stores 4000
    // times "d". A download that returned another round's file would show up in the size.
    StringReader content(std::string(1000 * (i + 1), static_cast<char>('a' + i)));
    Status stored = c.Stor(name, content);
    ASSERT_TRUE(stored.ok()) << "upload " << i << ": " << stored.message();
    // The flag describes the latest data connection, so it is read before the next transfer
    // replaces it. Comparing for equality also fails if a row marked as not resuming does resume.
    EXPECT_EQ(c.last_data_tls_resumed(), GetParam().resumes) << "upload " << i;
    auto listed = c.List(dir);
    ASSERT_TRUE(listed.ok()) << "listing " << i << ": " << listed.error();
    EXPECT_EQ(c.last_data_tls_resumed(), GetParam().resumes) << "listing " << i;
    auto response = c.Retr(name);
    ASSERT_TRUE(response.ok()) << response.error();
    std::string error;
    EXPECT_EQ(ReadAll(**response, &error).size(), 1000u * (i + 1)) << error;
    Status done = (*response)->Finish();
    // On a server that demands reuse, a refused data connection can surface as a failed transfer,
    // so the step and its number are added to the message.
    ASSERT_TRUE(done.ok()) << "download " << i << ": " << done.message();
    EXPECT_EQ(c.last_data_tls_resumed(), GetParam().resumes) << "download " << i;
  }
  auto names = c.NameList(dir);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_TRUE(c.RemoveDirRecur(dir).ok());
  EXPECT_TRUE(c.Quit().ok());
}

// Rows that set a version must spell out the resumption flag too, because aggregate fields are
// filled in order. Both versions are covered for vsftpd, and for pyftpdlib in explicit mode.
const ReuseCase kReuseCases[] = {
    {"vsftpd_explicit", ::ombrix::testing::FindVsftpdPeer, Security::kExplicit},
    {"vsftpd_implicit", ::ombrix::testing::FindVsftpdPeer, Security::kImplicit},
    {"pureftpd_explicit", ::ombrix::testing::FindPureFtpdPeer, Security::kExplicit, false},
    {"pyftpdlib_explicit", ::ombrix::testing::FindPyftpdlibPeer, Security::kExplicit},
    {"pyftpdlib_implicit", ::ombrix::testing::FindPyftpdlibPeer, Security::kImplicit},
    // TLS 1.2 sessions travel another way than TLS 1.3 tickets.
    {"vsftpd_explicit_tls12", ::ombrix::testing::FindVsftpdPeer, Security::kExplicit, true,
     TlsVersion::kTls12},
    {"vsftpd_implicit_tls12", ::ombrix::testing::FindVsftpdPeer, Security::kImplicit, true,
     TlsVersion::kTls12},
    {"pyftpdlib_explicit_tls12", ::ombrix::testing::FindPyftpdlibPeer, Security::kExplicit, true,
     TlsVersion::kTls12},
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpTlsReuseTest, ::testing::ValuesIn(kReuseCases),
                         [](const ::testing::TestParamInfo<ReuseCase>& p) {
                           return std::string(p.param.label);
                         });

class FtpTlsNameTest : public ::testing::TestWithParam<ReuseCase> {
 protected:
  Result<std::unique_ptr<ServerConn>> DialWith(const FtpPeer& peer, TlsConfig tls) {
    DialOptions options = testing::PeerOptions(peer, GetParam().security);
    // Replaces the TLS settings from PeerOptions as a whole, so trust and name depend on nothing
    // but the values the test passes in.
    options.tls = std::move(tls);
    return ServerConn::Dial(testing::PeerAddress(peer, GetParam().security), std::move(options));
  }
};

TEST_P(FtpTlsNameTest, CertificateForAnotherNameIsRefusedUnlessInsecure) {
  FtpPeer peer = GetParam().find();
  OMBRIX_REQUIRE_PEER(peer);
  std::string ca = peer.cert.string();

  // The peer's own certificate is given as the authority, so trust is settled and the name is the
  // one thing left to fail.
  auto wrong_name = DialWith(peer, {"ftp.example.org", false, ca, ""});
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error(), "tls: handshake: certificate verify failed: hostname mismatch");

  // The reverse case: the name matches, but no authority is given for the self-signed certificate,
  // so the chain is what fails.
  auto untrusted = DialWith(peer, {"localhost", false, "", ""});  // the system store
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), "tls: handshake: certificate verify failed: self-signed certificate");

  // The first entry gets past the wrong name by turning verification off; the next two keep it on
  // and use names that are in the certificate.
  for (TlsConfig accepted :
       {TlsConfig{"ftp.example.org", true, "", ""}, TlsConfig{"localhost", false, ca, ""},
        TlsConfig{"127.0.0.1", false, ca, ""}, TlsConfig{"", false, ca, ""}}) {
    auto conn = DialWith(peer, accepted);
    ASSERT_TRUE(conn.ok()) << accepted.server_name << ": " << conn.error();
    Status login = (*conn)->Login(peer.user, peer.password);
    ASSERT_TRUE(login.ok()) << login.message();
    // A listing needs a data connection, so this shows that the accepted settings hold there as
    // well and not just on the control connection.
    auto listed = (*conn)->List(peer.remote_home);
    EXPECT_TRUE(listed.ok()) << accepted.server_name << ": " << listed.error();
  }
}

// The resumption flag keeps its default even for pure-ftpd, since this suite does not read it.
INSTANTIATE_TEST_SUITE_P(
    Servers, FtpTlsNameTest,
    ::testing::Values(ReuseCase{"vsftpd_explicit", ::ombrix::testing::FindVsftpdPeer, Security::kExplicit},
                      ReuseCase{"vsftpd_implicit", ::ombrix::testing::FindVsftpdPeer, Security::kImplicit},
                      ReuseCase{"pureftpd_explicit", ::ombrix::testing::FindPureFtpdPeer,
                                Security::kExplicit}),
    [](const ::testing::TestParamInfo<ReuseCase>& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace ombrix::remote::ftp

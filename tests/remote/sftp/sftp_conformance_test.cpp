// The contract and transfer-engine conformance suite run by the SFTP member against the
// OpenSSH server of tests/peers/ on loopback.
#include "conformance.h"
#include "remote/sftp/sftp_member.h"
#include "sftp_test_support.h"

namespace ombrix::testing {
namespace {

// Connects SFTP members to one OpenSSH peer for the shared suite. OpenSftpSite finds the peer and
// builds the site; each Connect call then logs in anew, opens a channel and starts a session on
// it. The scratch folder belongs to the site, not to a member, so members connected one after the
// other work on the same files.
class SftpSite final : public RemoteSite {
 public:
  explicit SftpSite(const SshdPeer& peer) : peer_(peer), scratch_(peer) {}

  std::unique_ptr<remote::Member> Connect() override {
    auto connection = std::make_unique<remote::sftp::SshConnection>();
    remote::sftp::Status connected = connection->Connect(PasswordOptions(peer_));
    EXPECT_TRUE(connected.ok()) << connected.message();
    if (!connected.ok()) return nullptr;
    auto channel = connection->OpenSftpChannel();
    EXPECT_TRUE(channel.ok()) << channel.error();
    if (!channel.ok()) return nullptr;
    auto session = remote::sftp::SftpSession::Start(std::move(channel).value());
    EXPECT_TRUE(session.ok()) << session.error();
    if (!session.ok()) return nullptr;
    return std::make_unique<remote::sftp::SftpMember>(std::move(connection), std::move(session).value());
  }
  std::string Root() const override { return scratch_.path().string(); }

 private:
  SshdPeer peer_;
  RemoteScratch scratch_;
};

std::unique_ptr<RemoteSite> OpenSftpSite() {
  SshdPeer peer = FindSshdPeer();
  // Without a running peer there is no site, and the caller of the factory gets null.
  if (!peer.running) return nullptr;
  return std::make_unique<SftpSite>(peer);
}

INSTANTIATE_TEST_SUITE_P(Sftp, RemoteConformance, ::testing::Values(MemberFactory{"Sftp", OpenSftpSite}),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing

// The contract and transfer-engine conformance suite run by the FTP member against the
// FTP servers of tests/peers/ on loopback, in plain FTP, explicit and implicit FTPS.
#include "ftps_test_support.h"

namespace ombrix::testing {
namespace {

class FtpSite final : public RemoteSite {
 public:
  // The folder is made over a plain FTP login whatever `security` says, so the peer must accept
  // plain logins even for the TLS sites. The destructor of `scratch_` removes the folder with the
  // site.
  FtpSite(const FtpPeer& peer, Security security) : peer_(peer), security_(security), scratch_(peer) {}

  // Each call dials and logs in anew; a failed dial or login gives null and a test failure.
  std::unique_ptr<remote::Member> Connect() override { return ConnectFtpMember(peer_, security_); }
  std::string Root() const override { return scratch_.remote(); }

 private:
  FtpPeer peer_;
  Security security_;
  FtpScratch scratch_;
};

MemberFactory Site(const std::string& name, FtpPeer (*find)(), Security security) {
  return {name + "_" + SecurityName(security), [find, security]() -> std::unique_ptr<RemoteSite> {
            // The lookup runs when a test asks for its site, not while the suite is being
            // registered.
            FtpPeer peer = find();
            // A null site tells the suite that this peer is not running.
            if (!peer.running) return nullptr;
            return std::make_unique<FtpSite>(peer, security);
          }};
}

// The leading `::` is needed because `testing` alone would mean `ombrix::testing` here.
INSTANTIATE_TEST_SUITE_P(Ftp, RemoteConformance,
                         ::testing::Values(Site("Vsftpd", FindVsftpdPeer, Security::kPlain),
                                           Site("Vsftpd", FindVsftpdPeer, Security::kExplicit),
                                           Site("Vsftpd", FindVsftpdPeer, Security::kImplicit),
                                           Site("PureFtpd", FindPureFtpdPeer, Security::kPlain),
                                           Site("PureFtpd", FindPureFtpdPeer, Security::kExplicit),
                                           Site("Pyftpdlib", FindPyftpdlibPeer, Security::kPlain),
                                           Site("Pyftpdlib", FindPyftpdlibPeer, Security::kExplicit),
                                           Site("Pyftpdlib", FindPyftpdlibPeer, Security::kImplicit)),
                         MemberFactoryName);

}  // namespace
}  // namespace ombrix::testing

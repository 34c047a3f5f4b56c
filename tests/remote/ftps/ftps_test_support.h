// Helpers of the FtpsClient tests: a fresh folder under an FTP test user's home on one
// of the real servers of tests/peers/, and member connections to it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "conformance.h"
#include "ftp/ftp_test_support.h"
#include "remote/ftps/ftps_member.h"

namespace ombrix::testing {

using remote::ftp::testing::PeerAddress;
using remote::ftp::testing::PeerOptions;
using remote::ftp::testing::Security;
using remote::ftp::testing::SecurityName;

// A logged-in member on `peer`; null (with a test failure) when that fails.
inline std::unique_ptr<remote::ftps::FtpsMember> ConnectFtpMember(const FtpPeer& peer, Security security) {
  auto dialled = remote::ftp::ServerConn::Dial(PeerAddress(peer, security), PeerOptions(peer, security));
  EXPECT_TRUE(dialled.ok()) << dialled.error();
  if (!dialled.ok()) return nullptr;
  std::unique_ptr<remote::ftp::ServerConn> conn = std::move(dialled.value());
  remote::ftp::Status login = conn->Login(peer.user, peer.password);
  EXPECT_TRUE(login.ok()) << login.message();
  if (!login.ok()) return nullptr;
  return std::make_unique<remote::ftps::FtpsMember>(std::move(conn), security != Security::kPlain);
}

// A fresh folder below the user's home, removed (through the local disk) afterwards.
class FtpScratch {
 public:
  explicit FtpScratch(const FtpPeer& peer) : peer_(peer) {
    name_ = remote::ftp::testing::UniqueName("ftps");
    std::string home = peer.remote_home == "/" ? "" : peer.remote_home;
    remote_ = home + "/" + name_;
    if (auto member = ConnectFtpMember(peer, Security::kPlain)) {
      remote::RemoteStatus made = member->MakeDirAll(remote_);
      EXPECT_TRUE(made.ok()) << made.error();
      (void)member->conn().Quit();
    }
  }
  ~FtpScratch() {
    std::error_code ec;
    std::filesystem::remove_all(local(), ec);
  }
  FtpScratch(const FtpScratch&) = delete;
  FtpScratch& operator=(const FtpScratch&) = delete;

  const std::string& remote() const { return remote_; }
  std::filesystem::path local() const { return peer_.local_home / name_; }

 private:
  FtpPeer peer_;
  std::string name_;
  std::string remote_;
};

}  // namespace ombrix::testing

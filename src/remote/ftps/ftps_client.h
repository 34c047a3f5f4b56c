// FtpsClient: the remote file client scripts construct for FTP servers, in plain FTP
// (TLS = TLSNone), explicit FTPS with AUTH TLS on the normal port (TLSExplicit) or
// implicit FTPS with TLS from the first byte (TLSImplicit). It adds the connection
// fields and the member-specific operations (Connect, SetMode, Close, DelTree) to the
// shared RemoteClient core; every other operation and the whole transfer procedure are
// the contract's, over FtpsMember.
//
// Connect verifies the server certificate against the host part of Host unless
// TrustInsecureCerts is on. After Connect the transfer type is binary.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/remote_client.h"

namespace ombrix::remote::ftp {
class ServerConn;
}

namespace ombrix::remote::ftps {

inline constexpr std::int64_t kTlsNone = 0;
inline constexpr std::int64_t kTlsExplicit = 1;
inline constexpr std::int64_t kTlsImplicit = 2;
inline constexpr std::int64_t kModeBinary = 0;
inline constexpr std::int64_t kModeAscii = 1;

// Limit of each TCP connect, control and data connections alike.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Limit of each read and write once connected. Without one, a server that never sends
// the final reply of a retrieval closed early (pure-ftpd over TLS, when the overwrite
// policy skips a file) would hold the job forever; one minute is far beyond any pause of
// a working server yet bounds such a wait.
inline constexpr std::chrono::seconds kIoTimeout{60};

class FtpsClient final : public RemoteClient {
 public:
  explicit FtpsClient(script::JobContext& job);
  ~FtpsClient() override;

  std::string Host;  // "host:port"; the port is required
  std::string User;
  std::string Pass;
  std::string PassFromSecret;  // a stored secret's name; replaces Pass when set
  std::int64_t TLS = kTlsNone;
  bool TrustInsecureCerts = false;
  // Open data connections to the address of the server's PASV reply. Off (the default),
  // they go to the reply's port on the address the control connection is connected to,
  // so that a server cannot aim them at another host.
  bool TrustPasvAddress = false;

  bool Connect(script::JobContext& job) override;
  // kModeBinary sends "TYPE I", kModeAscii "TYPE A"; the reply must be 200.
  bool SetMode(script::JobContext& job, std::int64_t mode);
  // REIN (reply ignored), then QUIT.
  bool Close(script::JobContext& job) override;
  bool DelTree(script::JobContext& job, const std::string& path) override;

 private:
  // The connection whether or not login succeeded (a failed login keeps it until Close).
  ftp::ServerConn* Conn();

  std::unique_ptr<ftp::ServerConn> unattached_;
};

}  // namespace ombrix::remote::ftps

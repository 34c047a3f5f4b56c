// SftpClient: the remote file client scripts construct for SSH-2 servers. It adds the
// connection fields and the member-specific operations (Connect, Close, DelTree) to the
// shared RemoteClient core; every other operation and the whole transfer procedure are
// the contract's.
//
// Connect authenticates with a password (when `Pass` or the secret named by
// `PassFromSecret` is not empty) and then a key file (when `KeyFile` is set), and
// accepts the server only when its host key matches every fingerprint the script set,
// at least one of them. After Connect, successful or not, the HostKey fields hold the
// server's values so that an operator can pin them.
//
// Thread-safety: a client belongs to one job and is used by its script thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/remote_client.h"

namespace ombrix::remote::sftp {

class SshConnection;
struct ConnectOptions;

// The default of SftpClient::InactivityTimeout: as long as the FTP client's wait for a
// silent server, far beyond any pause of a working one.
inline constexpr std::int64_t kDefaultInactivityTimeoutSeconds = 60;

class SftpClient final : public RemoteClient {
 public:
  explicit SftpClient(script::JobContext& job);
  ~SftpClient() override;

  std::string Host;  // "host:port"; the port is required
  std::string User;
  std::string Pass;
  std::string PassFromSecret;  // a stored secret's name; replaces Pass when set
  std::string KeyFile;
  std::string KeyFilePass;
  std::string KeyFileSecret;  // a stored secret's name; replaces KeyFilePass when set
  std::string HostID;         // the authentication banner, set by Connect
  std::string HostKeyType;    // set by Connect
  std::string HostKeyMD5;     // expected before Connect, the server's value after it
  std::string HostKeySHA1;
  std::string HostKeySHA256;
  // Seconds a read or write of the SFTP channel may wait without a byte moving before it
  // fails (a server that stays connected but stops answering); 0 or less: no limit. A
  // halt or shutdown ends such a wait within a fraction of a second either way.
  std::int64_t InactivityTimeout = kDefaultInactivityTimeoutSeconds;

  bool Connect(script::JobContext& job) override;
  bool Close(script::JobContext& job) override;
  bool DelTree(script::JobContext& job, const std::string& path) override;

 private:
  // Reads the key file named by KeyFile; reports and returns false when it cannot.
  bool LoadKey(script::JobContext& job, ConnectOptions& options);
  void TakeServerFacts(script::JobContext& job, const SshConnection& connection);

  // An SSH connection whose SFTP subsystem could not be opened: Close ends it.
  std::unique_ptr<SshConnection> unattached_;
  bool connect_tried_ = false;
};

}  // namespace ombrix::remote::sftp

/*
 * Makes SftpClient available to scripts: it registers a constructor that ties each client to its
 * job, then adds the bindings of BindRemoteClient and the connection fields.
 */
#include "remote/sftp/sftp_bindings.h"

#include "remote/client_bindings.h"
#include "remote/sftp/sftp_client.h"

namespace ombrix::remote::sftp {

void InstallSftpClient(script::Binder& bind) {
  auto cls = bind.Class<SftpClient>(
      "SftpClient", [](script::JobContext& job) { return std::make_unique<SftpClient>(job); });
  BindRemoteClient(cls);
  // Connect reads most of these as settings and overwrites HostID and the HostKey fields with what
  // the server sent.
  cls.Field("Host", &SftpClient::Host)
      .Field("User", &SftpClient::User)
      .Field("Pass", &SftpClient::Pass)
      .Field("PassFromSecret", &SftpClient::PassFromSecret)
      .Field("KeyFile", &SftpClient::KeyFile)
      .Field("KeyFilePass", &SftpClient::KeyFilePass)
      .Field("KeyFileSecret", &SftpClient::KeyFileSecret)
      .Field("HostID", &SftpClient::HostID)
      .Field("HostKeyType", &SftpClient::HostKeyType)
      .Field("HostKeyMD5", &SftpClient::HostKeyMD5)
      .Field("HostKeySHA1", &SftpClient::HostKeySHA1)
      .Field("HostKeySHA256", &SftpClient::HostKeySHA256)
      .Field("InactivityTimeout", &SftpClient::InactivityTimeout);
}

}  // namespace ombrix::remote::sftp

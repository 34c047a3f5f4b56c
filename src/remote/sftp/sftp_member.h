// The SFTP member of the remote client contract: the contract's primitives mapped onto
// one SFTP session of one SSH connection. It only moves bytes and metadata; policies,
// reporting and counters belong to RemoteClient and the transfer engine.
//
// Capabilities: real folders, settable times in whole seconds, renames that refuse an
// existing target (as OpenSSH and most servers do). A symbolic link in a listing counts
// as a file, with the attributes the server gives for the link itself.
// Thread-safety: used by its client's script thread only.
#pragma once

#include <memory>

#include "remote/member.h"
#include "remote/sftp/sftp_session.h"
#include "remote/sftp/ssh_connection.h"

namespace ombrix::remote::sftp {

class SftpMember final : public Member {
 public:
  // REQUIRES: `session` runs over a channel of `connection`.
  SftpMember(std::unique_ptr<SshConnection> connection, std::unique_ptr<SftpSession> session);
  ~SftpMember() override;

  const Capabilities& Caps() const override;
  RemoteResult<std::vector<RemoteEntry>> List(const std::string& folder) override;
  RemoteResult<RemoteEntry> Stat(const std::string& path) override;
  RemoteResult<RemoteSource> OpenRead(const std::string& path) override;
  RemoteResult<std::unique_ptr<ByteWriter>> OpenWrite(const std::string& path,
                                                      const WriteOptions& options) override;
  RemoteStatus MakeDirAll(const std::string& path) override;
  RemoteStatus RemoveDir(const std::string& path) override;
  RemoteStatus RemoveFile(const std::string& path) override;
  RemoteStatus Rename(const std::string& from, const std::string& to) override;
  RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) override;

  SftpSession& session() { return *session_; }
  SshConnection& connection() { return *connection_; }
  // Hands the connection and session back (Close ends them step by step).
  std::unique_ptr<SshConnection> ReleaseConnection() { return std::move(connection_); }
  std::unique_ptr<SftpSession> ReleaseSession() { return std::move(session_); }

 private:
  std::unique_ptr<SshConnection> connection_;
  std::unique_ptr<SftpSession> session_;
};

}  // namespace ombrix::remote::sftp

// An SFTP version 3 session over one transport (normally the "sftp" subsystem channel of
// an SshConnection): the folder and file requests of the remote client contract, and
// pipelined file streams for transfers.
//
// Errors: every call returns a Status or Result whose message is the text a user sees. A
// missing path is Errc::kNoSuchFile with the text "file does not exist". After the
// connection fails every call fails at once with the same error; nothing waits on a dead
// connection.
//
// Streams opened here share the session's connection and stay safe to call after the
// session is closed or destroyed (they then fail). Requests of an open stream and of the
// session may interleave.
// Thread-safety: a session and its streams are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/sftp/sftp_file_streams.h"
#include "remote/sftp/sftp_status.h"
#include "remote/sftp/sftp_transport.h"
#include "remote/sftp/sftp_wire.h"

namespace ombrix::remote::sftp {

class SftpExchange;

class SftpSession {
 public:
  // Starts the protocol over `transport` (INIT, VERSION).
  static Result<std::unique_ptr<SftpSession>> Start(std::unique_ptr<SftpTransport> transport);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  std::uint32_t server_version() const;

  // Attributes of `path`, following symbolic links.
  Result<FileAttributes> Stat(std::string_view path);
  // Attributes of `path` itself (a symbolic link is not followed).
  Result<FileAttributes> Lstat(std::string_view path);
  // The entries of folder `path` in the server's order, without "." and "..". Attributes
  // are those the server lists, so a symbolic link shows as a link, not as its target.
  Result<std::vector<DirEntry>> ListDir(std::string_view path);
  Status MakeDir(std::string_view path);
  Status RemoveDir(std::string_view path);
  Status Remove(std::string_view path);
  // Most servers (OpenSSH among them) refuse an existing target.
  Status Rename(std::string_view from, std::string_view to);
  // Sets access and modification time, in seconds since 1970-01-01 UTC. The protocol
  // carries 32-bit unsigned times; others are refused with kInvalidArgument.
  Status SetTimes(std::string_view path, std::int64_t atime, std::int64_t mtime);
  // The server's absolute, canonical form of `path`.
  Result<std::string> RealPath(std::string_view path);

  // Opens `path` for reading and reads the open file's attributes (size and times).
  Result<std::unique_ptr<SftpFileReader>> OpenRead(std::string_view path);
  // Opens `path` for writing, created when missing and truncated when present.
  Result<std::unique_ptr<SftpFileWriter>> OpenWrite(std::string_view path);

  // Ends the SFTP channel. Open streams fail afterwards. Closing twice is harmless.
  Status Close();

 private:
  explicit SftpSession(std::shared_ptr<SftpExchange> exchange);
  Result<Reply> Call(std::uint8_t type, std::string_view path);
  Result<FileAttributes> AttrsCall(std::uint8_t type, std::string_view path);
  Status StatusCall(std::uint8_t type, std::string_view path);
  Result<std::string> OpenHandle(std::uint8_t type, std::string_view path, std::uint32_t flags);

  std::shared_ptr<SftpExchange> exchange_;
};

}  // namespace ombrix::remote::sftp

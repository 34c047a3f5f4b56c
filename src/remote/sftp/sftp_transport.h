// The byte stream an SFTP session runs over: normally the "sftp" subsystem channel of an
// SSH connection (SshConnection::OpenSftpChannel). Any ordered, reliable byte stream to an
// SFTP server works, which is how a server can also be reached through pipes.
// Thread-safety: used by one thread at a time.
#pragma once

#include <span>

#include "remote/io/streams.h"

namespace ombrix::remote::sftp {

class SftpTransport {
 public:
  virtual ~SftpTransport() = default;
  // Waits until at least one byte is available and reads what there is, at most
  // `buffer.size()` bytes. 0 bytes means the server ended the stream.
  virtual IoResult ReadSome(std::span<char> buffer) = 0;
  // Sends all of `data` or fails.
  virtual IoStatus WriteAll(std::span<const char> data) = 0;
  // Ends the stream. Closing twice is harmless.
  virtual IoStatus Close() = 0;
};

}  // namespace ombrix::remote::sftp

// Outcomes of the SSH and SFTP layer: success, or an error code with the text a script
// user sees in `LastError`. The code lets callers branch (a missing path, a refused host
// key) without matching on words; the text is final and shown as it is.
// Thread-safety: plain values.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace ombrix::remote::sftp {

enum class Errc {
  kOk,
  // Status codes an SFTP server answers with.
  kEof,
  kNoSuchFile,  // text is exactly "file does not exist"
  kPermissionDenied,
  kFailure,
  kBadMessage,
  kOpUnsupported,
  kOtherStatus,  // a status code this client does not name
  // Failures on this side of the wire.
  kProtocol,         // the server's reply does not follow the protocol
  kConnection,       // the channel or connection failed or was closed
  kClosed,           // the session or stream was closed earlier
  kInvalidArgument,  // a value the protocol cannot carry
  // Connecting.
  kDial,             // the address is malformed, or TCP or the SSH handshake failed
  kHostKeyRefused,   // no expected fingerprint was set, or one does not match
  kAuthentication,   // every offered method was refused
  kKeyFileNotFound,  // the private-key file does not exist
  kKeyFile,          // the private-key file cannot be read, decrypted or decoded
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Errc code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == Errc::kOk; }
  Errc code() const { return code_; }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  Errc code_ = Errc::kOk;
  std::string message_;
};

// A value, or the status that explains why there is none.
template <class T>
using Result = ResultOr<T, Status>;

}  // namespace ombrix::remote::sftp

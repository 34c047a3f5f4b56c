// Outcomes of the SSH and SFTP layer: success, or an error code with the text a script
// user sees in `LastError`. The code lets callers branch (a missing path, a refused host
// key) without matching on words; the text is final and shown as it is.
// Thread-safety: plain values.
#pragma once

#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok()
  Result(Status status) : state_(std::move(status)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  Status status() const { return ok() ? Status() : std::get<1>(state_); }
  // Empty when ok().
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).message();
  }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace ombrix::remote::sftp

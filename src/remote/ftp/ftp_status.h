// Outcomes of the FTP protocol client: success, or an error with the text a script user
// sees in `LastError`. An error that is a server reply also carries the reply code, so a
// caller can branch on it (550 for a missing file, say) without matching on words.
// The fixed texts below are part of the client's contract.
// Thread-safety: plain values.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace ombrix::remote::ftp {

inline constexpr const char kErrInvalidEpsv[] = "invalid EPSV response format";
inline constexpr const char kErrInvalidPasv[] = "invalid PASV response format";
inline constexpr const char kErrUnsupportedPwd[] = "unsuported PWD response format";
inline constexpr const char kErrStatUnparsable[] = "failed to parse server response to STAT command";
inline constexpr const char kErrUnsupportedListLine[] = "unsupported LIST line";
inline constexpr const char kErrUnsupportedListDate[] = "unsupported LIST date";
inline constexpr const char kErrUnknownEntryType[] = "unknown entry type";

// A reply code as three digits ("530").
inline std::string CodeText(int code) {
  std::string text = std::to_string(code);
  text.insert(0, text.size() < 3 ? 3 - text.size() : 0, '0');
  return text;
}

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // An error. A reply error always has a text: a server reply without words (a bare
  // "530") gives the code itself, so that no refusal can pass for success.
  explicit Status(std::string message, int reply_code = 0)
      : message_(std::move(message)), reply_code_(reply_code) {
    if (message_.empty() && reply_code_ != 0) message_ = CodeText(reply_code_);
  }

  bool ok() const { return message_.empty() && reply_code_ == 0; }
  // Empty on success.
  const std::string& message() const { return message_; }
  // The server's reply code when the error is an unexpected reply, else 0.
  int reply_code() const { return reply_code_; }

 private:
  std::string message_;
  int reply_code_ = 0;
};

// A value, or the status that explains why there is none.
template <class T>
using Result = ResultOr<T, Status>;

}  // namespace ombrix::remote::ftp

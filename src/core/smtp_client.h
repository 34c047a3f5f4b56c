// Sends one e-mail through an SMTP server, on libcurl's SMTP support and MIME builder.
//
// The message is a text part, optionally followed by one file attached from disk; the
// file is streamed while the message is sent and never held in memory. The connection is
// TLS from the start (implicit TLS) or starts in plain text and is upgraded with STARTTLS
// when the server offers it; certificates are verified against the host name. A login
// happens only with a user name, and only when the server offers authentication.
//
// Thread-safety: SendMail may be called from any thread; each call uses its own handle.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix {

struct MailAttachment {
  std::string path;  // the file, read while the message is sent
  std::string name;  // the file name the message gives it
};

struct MailSubmission {
  std::string host;  // name or address (IPv6 without brackets)
  int port = 25;
  bool implicit_tls = false;  // TLS from the start; otherwise STARTTLS when offered
  std::string user;           // empty: no login
  std::string password;
  std::string envelope_from;                // bare address
  std::vector<std::string> envelope_to;     // bare addresses
  std::vector<std::string> header_lines;    // "Name: value", already encoded for the wire
  std::string text;                         // the text/plain part (UTF-8)
  std::vector<MailAttachment> attachments;  // each checked readable before anything is sent
  // Trust the authorities in this PEM file instead of the system's (empty: the system's).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds response_timeout{60};  // the longest wait for one server reply
  std::chrono::seconds stall_timeout{60};     // the longest time the message moves no byte
  // Polled while the exchange runs (about once a second and on every transfer step);
  // true ends it with MailError("interrupted").
  std::function<bool()> interrupted;
};

// The reason a message was not sent; never holds the password.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws MailError when the message was not accepted for every recipient.
void SendMail(const MailSubmission& mail);

}  // namespace ombrix

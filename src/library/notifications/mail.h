// SendMailViaSMTP: one e-mail, with an optional attached file, through an SMTP server.
//
// Port 465 speaks TLS from the start; any other port starts in plain text and switches
// to TLS with STARTTLS when the server offers it. The server's certificate is verified
// against the host name, with the system's authorities (or those of the PEM file named
// by the environment variable SSL_CERT_FILE). Limits: 30 s to connect, 60 s for each
// server reply, and the transfer fails when it moves no byte for 60 s; the attachment is
// streamed from disk.
//
// Thread-safety: the script function runs on the job's script thread; the helpers are
// pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/job_context.h"

namespace ombrix::library {

// One mailbox of an address header: an optional display name and the bare address.
struct MailAddress {
  std::string display;
  std::string address;
};

// Parses "user@host", "<user@host>" or "Name <user@host>" (the name may be quoted),
// with white space around; the reason in `why` when it cannot.
std::optional<MailAddress> ParseMailAddress(std::string_view text, std::string& why);

// The recipients of a "to" argument: the text split at every ";", the pieces unchanged
// (so "a;b;" gives three, the last one empty).
std::vector<std::string> SplitRecipients(std::string_view to);

// A header value as it goes on the wire: unchanged when it is printable ASCII of a
// modest length, otherwise MIME encoded words (UTF-8, base64) folded onto several lines.
std::string EncodeHeaderText(std::string_view value);

// An address as a header shows it: unchanged when it is printable ASCII; otherwise the
// display name as encoded words followed by the address.
std::string EncodeAddressForHeader(std::string_view text, const MailAddress& parsed);

// The script function. LastError, console lines and the program-log record follow the
// reporting convention; the password never appears in any of them.
bool SendMailViaSmtp(script::JobContext& job, const std::optional<std::string>& host, std::int64_t port,
                     const std::string& user, const std::string& password, const std::string& from,
                     const std::optional<std::string>& to, const std::string& subject,
                     const std::string& body, const std::string& attachment);

}  // namespace ombrix::library

/*
 * Turns the strings of a script call into a mail submission and sends it over SMTP. Argument
 * errors end the call before an operation exists; after that, Build parses the addresses and
 * produces envelope, header lines, body and attachment, and the send function adds the server and
 * login data. Build returns its failure as text while SendMail throws, and both end as status 500.
 * Addresses are parsed before their text is encoded for a header, so control characters never get
 * that far.
 */
#include "library/notifications/mail.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/job_record.h"
#include "core/smtp_client.h"
#include "script/reporting.h"

namespace ombrix::library {
namespace {

// Raw bytes per encoded word: 39 bytes give 52 base64 characters, so that a word with
// its "=?UTF-8?B?" frame and a header name in front stays within 78 columns.
constexpr std::size_t kWordBytes = 39;
// ASCII header text longer than this is folded as encoded words too.
constexpr std::size_t kLongHeaderText = 900;

bool IsPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // count as control characters and make every non-ASCII display name invalid.
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The reason `address` is not a bare mail address, or empty when it is one.
std::string CheckBareAddress(std::string_view address) {
  if (address.empty()) return "no address";
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return "missing @ in address";
  if (at == 0) return "no local part before @";
  if (at + 1 == address.size()) return "no domain after @";
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f || std::strchr("<>()[],;:\\\"", c) != nullptr) {
      return "invalid character in address";
    }
  }
  return {};
}

// Splits UTF-8 text into pieces of at most kWordBytes bytes without cutting a character.
std::vector<std::string_view> WordPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    // Twenty two-byte characters make 40 bytes: the cut at 39 would fall on a continuation byte,
    // so it moves back to 38 and the last character goes into the next piece.
    std::size_t n = std::min(kWordBytes, text.size());
    // Step back over continuation bytes (10xxxxxx) so the piece ends on a character.
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // Reached when the cut has moved back over nothing but continuation bytes; an empty piece
    // would leave the text unshortened and the loop endless.
    if (n == 0) n = std::min(kWordBytes, text.size());  // not UTF-8: cut anyway
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

std::string EncodedWords(std::string_view text) {
  std::string out;
  for (std::string_view piece : WordPieces(text)) {
    // The line break and space fold the header; mail readers drop white space between adjacent
    // encoded words, so the pieces join up again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(piece) + "?=";
  }
  return out;
}

// RFC 5322 date of now, in local time with its offset.
std::string MailDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return text;
}

// Text with every line ending as CRLF, the mail line ending: the quoted-printable
// encoding then keeps the lines instead of encoding a bare LF as "=0A".
std::string MailLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      // Consumes the LF of an existing CRLF, so that pair stays one line ending; a lone CR becomes
      // a CRLF of its own.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Domain(const std::string& address) { return address.substr(address.rfind('@') + 1); }

// Everything that is sent, or the reason the message cannot be built.
struct Built {
  MailSubmission mail;
  std::string error;
};

// Stops at the first address that does not parse, sender before recipients. The mail is then only
// partly filled, so callers must look at the error before using it.
Built Build(const std::string& from, const std::string& to, const std::string& subject,
            const std::string& body, const std::string& attachment) {
  Built built;
  std::string why;
  std::optional<MailAddress> sender = ParseMailAddress(from, why);
  if (!sender) {
    built.error = "invalid From address \"" + from + "\": " + why;
    return built;
  }
  std::string to_header;
  for (const std::string& piece : SplitRecipients(to)) {
    std::optional<MailAddress> recipient = ParseMailAddress(piece, why);
    if (!recipient) {
      built.error = "invalid To address \"" + piece + "\": " + why;
      return built;
    }
    built.mail.envelope_to.push_back(recipient->address);
    if (!to_header.empty()) to_header += ",\r\n ";
    to_header += EncodeAddressForHeader(piece, *recipient);
  }
  built.mail.envelope_from = sender->address;
  built.mail.header_lines = {"Date: " + MailDate(), "From: " + EncodeAddressForHeader(from, *sender),
                             "To: " + to_header, "Subject: " + EncodeHeaderText(subject),
                             "Message-ID: <" + UUIDv4() + "@" + Domain(sender->address) + ">"};
  built.mail.text = MailLines(body);
  if (!attachment.empty()) {
    std::string name = std::filesystem::path(attachment).filename().string();
    built.mail.attachments.push_back({attachment, IsPrintableAscii(name) ? name : EncodedWords(name)});
  }
  return built;
}

}  // namespace

std::optional<MailAddress> ParseMailAddress(std::string_view text, std::string& why) {
  // Tested before trimming, so a leading or trailing tab is refused rather than stripped.
  if (HasControl(text)) {
    why = "control character in address";
    return std::nullopt;
  }
  std::string_view t = Trim(text);
  MailAddress parsed;
  const auto open = t.rfind('<');
  if (!t.empty() && t.back() == '>' && open != std::string_view::npos) {
    std::string_view display = Trim(t.substr(0, open));
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"') {
      display = display.substr(1, display.size() - 2);
    }
    parsed.display = std::string(display);
    parsed.address = std::string(t.substr(open + 1, t.size() - open - 2));
  } else {
    parsed.address = std::string(t);
  }
  why = CheckBareAddress(parsed.address);
  if (!why.empty()) return std::nullopt;
  return parsed;
}

std::vector<std::string> SplitRecipients(std::string_view to) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto semicolon = to.find(';', start);
    pieces.emplace_back(to.substr(start, semicolon - start));
    if (semicolon == std::string_view::npos) return pieces;
    start = semicolon + 1;
  }
}

std::string EncodeHeaderText(std::string_view value) {
  // A line break in the value fails the printable test and so ends up inside base64 instead of
  // starting a new header line.
  if (IsPrintableAscii(value) && value.size() <= kLongHeaderText) return std::string(value);
  return EncodedWords(value);
}

std::string EncodeAddressForHeader(std::string_view text, const MailAddress& parsed) {
  if (IsPrintableAscii(text)) return std::string(text);
  // Here the text has non-ASCII bytes but the display name does not, so they are in the address,
  // which is written unencoded.
  if (parsed.display.empty() || IsPrintableAscii(parsed.display)) {
    return (parsed.display.empty() ? "" : "\"" + parsed.display + "\" ") + "<" + parsed.address + ">";
  }
  return EncodedWords(parsed.display) + " <" + parsed.address + ">";
}

bool SendMailViaSmtp(script::JobContext& job, const std::optional<std::string>& host, std::int64_t port,
                     const std::string& user, const std::string& password, const std::string& from,
                     const std::optional<std::string>& to, const std::string& subject,
                     const std::string& body, const std::string& attachment) {
  // Argument checks: LastError only, no record and no console line.
  if (!host || host->empty()) {
    job.SetLastError("SMTP server host name or IP address is missing");
    return false;
  }
  if (port < 1 || port > 65535) {
    job.SetLastError("SMTP server port out of range (1-65535)");
    return false;
  }
  if (!to || to->empty()) {
    job.SetLastError("SMTP \"To:\" header cannot be left empty");
    return false;
  }
  script::Operation op(job, "SENDMAILVIASMTP", script::Latency::BeforeStatus);
  op.With("from", from).With("to", *to).With("subject", subject);
  op.Console("~~ SENDMAILVIASMTP [From: " + from + "] [To: " + *to + "] [Subject: " + subject + "]");
  Built built = Build(from, *to, subject, body, attachment);
  if (!built.error.empty()) return op.Fail(500, built.error);
  MailSubmission& mail = built.mail;
  mail.host = *host;
  mail.port = static_cast<int>(port);
  mail.implicit_tls = port == 465;
  mail.user = user;
  mail.password = password;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') mail.ca_file = ca;
  // Holds the job by reference, which is sound because the submission does not outlive this call.
  mail.interrupted = [&job] { return job.Process().HaltRequested(job.BoundJobID()); };
  try {
    SendMail(mail);
  } catch (const MailError& e) {
    // The exception text alone does not decide: the halt query is asked again, and without a halt
    // request the error keeps its own text.
    const bool halted = std::string_view(e.what()) == "interrupted" && mail.interrupted();
    return op.Fail(500, halted ? std::string(kHaltSignalText) : e.what());
  }
  return op.Succeed("Message sent");
}

}  // namespace ombrix::library

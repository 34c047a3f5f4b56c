/*
 * Sends one mail as a single blocking libcurl transfer. SendMail checks the attachments, builds
 * the server URL, recipient list, header lines and MIME body, sets them on a fresh handle and
 * performs the exchange. libcurl keeps pointers to these objects, to the progress state and to the
 * error buffer, so they are locals of SendMail that live until curl_easy_perform has returned.
 * Problems found by the checks or reported by libcurl surface as MailError.
 */
#include "core/smtp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/curl_common.h"

namespace ombrix {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using StringList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimeHandle = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// An attachment must be a readable regular file before anything is sent, so that a
// wrong path fails cleanly instead of in the middle of the DATA phase.
void CheckReadable(const std::string& path) {
  // Opening the file tests the read permission itself; O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile by other threads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw MailError("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // fstat looks at the very file that was opened. A directory also opens read-only, so the type
  // test is what turns it away.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) throw MailError("attachment " + path + " is not a regular file");
}

// A host name or address that can stand in a URL as it is: no characters that would
// move it into another part of the URL.
void CheckHost(const std::string& host) {
  // The bytes are taken as unsigned so that those above 0x7f do not turn negative and fall under
  // the `<= ' '` test. A colon is let through because IPv6 addresses need it.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || std::strchr("/\\?#@[]%", c) != nullptr) {
      throw MailError("invalid SMTP server host name \"" + host + "\"");
    }
  }
}

UrlHandle ServerUrl(const MailSubmission& mail) {
  CheckHost(mail.host);
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) throw MailError("out of memory");
  // The port is a separate field, so a colon in the host can only mean an IPv6 address, which a
  // URL needs in brackets: "::1" becomes "[::1]".
  const bool ipv6 = mail.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + mail.host + "]" : mail.host;
  const std::string port = std::to_string(mail.port);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, mail.implicit_tls ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) {
    throw MailError("invalid SMTP server address " + host + ":" + port);
  }
  return url;
}

StringList ToList(const std::vector<std::string>& lines) {
  StringList list(nullptr, curl_slist_free_all);
  for (const std::string& line : lines) {
    // On failure curl_slist_append returns null and leaves the old list alone, so `list` still
    // frees it when the throw unwinds. On success it returns the head, which from the second line
    // on is the pointer `list` already holds; without release(), reset() would free the list just
    // extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) throw MailError("out of memory");
    list.release();
    list.reset(next);
  }
  return list;
}

MimeHandle BuildBody(CURL* h, const MailSubmission& mail) {
  MimeHandle mime(curl_mime_init(h), curl_mime_free);
  if (!mime) throw MailError("out of memory");
  curl_mimepart* text = curl_mime_addpart(mime.get());
  // The size is passed explicitly, so a NUL byte does not end the text early. Quoted-printable
  // keeps UTF-8 text within short 7-bit lines.
  if (text == nullptr || curl_mime_data(text, mail.text.data(), mail.text.size()) != CURLE_OK ||
      curl_mime_type(text, "text/plain; charset=utf-8") != CURLE_OK ||
      curl_mime_encoder(text, "quoted-printable") != CURLE_OK) {
    throw MailError("cannot build the message body");
  }
  for (const MailAttachment& attachment : mail.attachments) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    // curl_mime_filedata only notes the path for reading during the transfer, and it also sets the
    // part's file name from that path. curl_mime_filename must therefore come after it, or the
    // chosen name would be overwritten.
    if (part == nullptr || curl_mime_filedata(part, attachment.path.c_str()) != CURLE_OK ||
        curl_mime_filename(part, attachment.name.c_str()) != CURLE_OK ||
        curl_mime_encoder(part, "base64") != CURLE_OK) {
      throw MailError("cannot attach " + attachment.path);
    }
  }
  return mime;
}

struct Progress {
  const std::function<bool()>* interrupted = nullptr;
  bool stopped = false;

  // A non-zero return makes libcurl abort the transfer. `stopped` records that the caller asked
  // for it, which SendMail needs to tell an interruption from other failures. With an empty
  // `interrupted` function the transfer is never stopped here.
  static int Check(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& p = *static_cast<Progress*>(self);
    if (*p.interrupted && (*p.interrupted)()) p.stopped = true;
    return p.stopped ? 1 : 0;
  }
};

}  // namespace

void SendMail(const MailSubmission& mail) {
  for (const MailAttachment& attachment : mail.attachments) CheckReadable(attachment.path);
  curl::EasyHandle handle = curl::NewEasyHandle();
  if (!handle) throw MailError("cannot create a mail client handle");
  CURL* h = handle.get();
  UrlHandle url = ServerUrl(mail);
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // Port 465 speaks TLS from the first byte; elsewhere STARTTLS when the server offers
  // it, and plain text when it does not.
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   static_cast<long>(mail.implicit_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl::SetVerification(h, {.verify_peer = true, .ca_file = mail.ca_file});
  curl::SetTimeLimits(h, {.connect = mail.connect_timeout, .stall = mail.stall_timeout});
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(mail.response_timeout.count()));
  // libcurl logs in only when the server announces a mechanism it shares.
  if (!mail.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, mail.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, mail.password.c_str());
  }
  // SMTP paths stand in angle brackets; an empty sender becomes "<>", the null reverse path.
  const std::string from = "<" + mail.envelope_from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::vector<std::string> bracketed;
  for (const std::string& to : mail.envelope_to) bracketed.push_back("<" + to + ">");
  StringList recipients = ToList(bracketed);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  // For SMTP, libcurl sends these as the message's top-level headers.
  StringList headers = ToList(mail.header_lines);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  MimeHandle body = BuildBody(h, mail);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, body.get());
  Progress progress{&mail.interrupted};
  // libcurl calls the progress function only when NOPROGRESS is switched off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress::Check);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return;
  // Tested before the error text, because an abort through Check also arrives here as a failed
  // code.
  if (progress.stopped) throw MailError("interrupted");
  // The buffer starts out empty and may stay so; the generic text for the code then stands in.
  throw MailError(error[0] != 0 ? error : curl_easy_strerror(code));
}

}  // namespace ombrix

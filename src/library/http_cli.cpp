/*
 * Performs one HTTP exchange from a settings struct and gives access to the response. SendHttpCall
 * chooses body and content type, builds the headers, checks method and headers, and only then
 * opens a body stream; a refusal or a caught failure on the way yields a result without a stream.
 * The result's methods test for that stream first and answer with empty values or 0 when it is
 * absent. Status and header queries can be repeated in any order, but the body readers share the
 * one stream and use it up.
 */
#include "library/http_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text_limits.h"
#include "core/write_all.h"

#ifndef OMBRIX_VERSION
#error "OMBRIX_VERSION must name the program's version"
#endif

namespace ombrix::library {
namespace {

constexpr std::string_view kDefaultAgentPrefix = "quendrall-ombrix/";

// The marks in kSeparators are accepted, not refused. Methods, header names and cookie names are
// all checked with this one test, so widening it loosens all three.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || kSeparators.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The detour through unsigned char is needed because tolower is undefined for negative values,
  // which bytes above 0x7f would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Replaces or appends `name` (compared without case).
void SetHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  // A match keeps its place in the list but takes the new spelling as well as the new value.
  // Adding headers only through here keeps one entry per name.
  for (auto& [key, existing] : headers) {
    if (Lower(key) == Lower(name)) {
      key = name;
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// An absent header and one with an empty value both give an empty text, so callers cannot tell
// them apart.
std::string FirstHeader(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return {};
}

// A cookie value byte: visible ASCII or space, but no quote, semicolon or backslash.
bool ValidCookieValue(std::string_view value) {
  // An empty value passes, since all_of holds for an empty range; "a=" is therefore a usable
  // cookie.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
  });
}

std::optional<std::string> CookieValue(std::string_view raw, bool strip_quotes) {
  // The size test keeps a lone quote from counting as both the opening and the closing one; it
  // stays and is then refused as an invalid byte. One pair at most is removed: "\"a b\"" becomes
  // "a b".
  if (strip_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  if (!ValidCookieValue(raw)) return std::nullopt;
  return std::string(raw);
}

// The two date forms cookies use; empty when neither reads.
std::string CookieExpires(const std::string& raw) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S"}) {
    // Cleared for each format, because a failed first try may already have filled some of the
    // fields.
    std::tm tm{};
    const char* end = strptime(raw.c_str(), format, &tm);
    if (end == nullptr) continue;
    // The formats end at the seconds, so what is left should be the zone; a date with nothing
    // there counts as unreadable.
    std::string zone = Trim(end);
    if (zone.empty()) continue;
    // timegm takes the fields as UTC, so the machine's time zone has no influence: "Wed, 21 Oct
    // 2015 07:28:00 GMT" gives "2015-10-21T07:28:00Z".
    const std::time_t t = timegm(&tm);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }
  return {};
}

std::optional<std::string> ReadBounded(HttpBodyStream& stream) {
  std::string body;
  const bool whole = stream.ReadBody([&body](std::string_view chunk) {
    // Tested before appending, so the text never grows past the limit, while a body of exactly
    // kMaxTextBytes is still accepted. Returning false refuses the chunk.
    if (body.size() + chunk.size() > kMaxTextBytes) return false;
    body.append(chunk);
    return true;
  });
  // What was gathered so far is dropped; callers get the whole body or none of it.
  if (!whole) return std::nullopt;
  return body;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The flag starts true and is set again after each dash, so "x-api-KEY" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> ReencodeStringObject(std::string_view text) {
  // The false argument turns parse exceptions off; malformed text comes back as a discarded value,
  // which the next line tests.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  // One value of another type refuses the whole object: {"a":"1"} is encoded again, {"a":1} is
  // not. An empty object passes, having nothing to refuse.
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  // Json keeps its keys sorted; the markup characters become escapes so that the body
  // can sit inside an HTML page unharmed.
  return ToJsonText(parsed);
}

// The map supplies the order by name: b = "x y" and a = "1&2" give "a=1%262&b=x+y".
std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  auto escape = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // Works byte by byte, high four bits first, so a two-byte UTF-8 character such as C3 A9
        // becomes "%C3%A9". The unsigned type keeps the index within 0 to 15.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even an empty name with an empty value adds "=", so a non-empty `out` reliably means that a
    // pair precedes.
    if (!out.empty()) out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

// The order of the calls is the order of precedence. Headers the script named go in first, so a
// dedicated setting replaces one of the same name, and User-Agent is set in every case, by the
// default if need be. Among the credentials the last one set wins: user and password over bearer,
// bearer over API key.
HttpHeaders RequestHeaders(const HttpCallMeta& meta, const std::string& content_type) {
  HttpHeaders headers;
  for (const auto& [name, value] : meta.headers) SetHeader(headers, name, value);
  SetHeader(headers, "User-Agent",
            meta.user_agent.empty() ? std::string(kDefaultAgentPrefix) + OMBRIX_VERSION : meta.user_agent);
  if (!content_type.empty()) SetHeader(headers, "Content-Type", content_type);
  if (!meta.accept.empty()) SetHeader(headers, "Accept", meta.accept);
  // The key is sent as given; only the user and password below are Base64 encoded here, "u" and
  // "p" giving "Basic dTpw". Both must be non-empty, or that header is not set.
  if (!meta.api_key.empty()) SetHeader(headers, "Authorization", "Basic " + meta.api_key);
  if (!meta.bearer.empty()) SetHeader(headers, "Authorization", "Bearer " + meta.bearer);
  if (!meta.basic_user.empty() && !meta.basic_password.empty()) {
    SetHeader(headers, "Authorization", "Basic " + Base64Encode(meta.basic_user + ":" + meta.basic_password));
  }
  return headers;
}

// Splits at semicolons; the first part is the name and value, the others are attributes. "id=7;
// Path=/a; Max-Age=0" gives Name "id", Value "7", Path "/a" and MaxAge -1. A bad name or value
// discards the cookie, whereas a bad attribute only lands in Unparsed.
std::optional<HttpCookie> ParseSetCookie(std::string_view line) {
  HttpCookie cookie;
  cookie.Raw = std::string(line);
  std::vector<std::string> parts;
  std::string_view rest = line;
  while (true) {
    const auto semi = rest.find(';');
    // Pushed before the end test, so there is a parts[0] even for an empty line.
    parts.push_back(Trim(rest.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  const auto eq = parts[0].find('=');
  if (eq == std::string::npos) return std::nullopt;
  cookie.Name = Trim(std::string_view(parts[0]).substr(0, eq));
  if (cookie.Name.empty() || !std::all_of(cookie.Name.begin(), cookie.Name.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // Only the first "=" separates, so "a=b=c" has the value "b=c". Surrounding quotes are removed
  // here but not for attributes, where a quoted value fails the check and goes to Unparsed.
  auto value = CookieValue(std::string_view(parts[0]).substr(eq + 1), true);
  if (!value) return std::nullopt;
  cookie.Value = *value;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) continue;
    const auto at = part.find('=');
    // Without "=" `at` is npos and substr takes the whole part, which is how bare flags such as
    // "Secure" get their name.
    const std::string attr = Lower(std::string_view(part).substr(0, at));
    auto val = CookieValue(
        at == std::string::npos ? std::string_view() : std::string_view(part).substr(at + 1), false);
    if (!val) {
      cookie.Unparsed.push_back(part);
      continue;
    }
    if (attr == "samesite") {
      const std::string mode = Lower(*val);
      cookie.SameSite = mode == "lax" ? 2 : mode == "strict" ? 3 : mode == "none" ? 4 : 1;
    } else if (attr == "secure") {
      cookie.Secure = true;
    } else if (attr == "httponly") {
      cookie.HttpOnly = true;
    } else if (attr == "domain") {
      cookie.Domain = *val;
    } else if (attr == "path") {
      cookie.Path = *val;
    } else if (attr == "max-age") {
      char* end = nullptr;
      errno = 0;
      const long long secs = std::strtoll(val->c_str(), &end, 10);
      // strtoll alone would also take leading blanks, a plus sign and trailing text, hence the
      // extra tests. "60" and "-5" pass; "+60", "060", "60s" and a number out of range go to
      // Unparsed.
      const bool number = !val->empty() && *end == '\0' && errno == 0 && (secs == 0 || (*val)[0] != '0') &&
                          (std::isdigit(static_cast<unsigned char>((*val)[0])) != 0 || (*val)[0] == '-');
      if (!number) {
        cookie.Unparsed.push_back(part);
        continue;
      }
      cookie.MaxAge = secs <= 0 ? -1 : secs;
    } else if (attr == "expires") {
      // The raw text is kept even when the date cannot be read; in that case the attribute is
      // listed in Unparsed too.
      cookie.RawExpires = *val;
      cookie.Expires = CookieExpires(*val);
      if (cookie.Expires.empty()) cookie.Unparsed.push_back(part);
    } else {
      cookie.Unparsed.push_back(part);
    }
  }
  return cookie;
}

std::unique_ptr<HttpCallResult> SendHttpCall(const HttpCallMeta& meta, const std::string& method,
                                             std::function<bool()> interrupted, int wake_fd) {
  HttpRequest request;
  request.wake_fd = wake_fd;
  request.method = method;
  request.url = meta.url;
  request.follow_redirects = true;
  request.default_accept = false;
  request.verify_peer = !meta.skip_verify;
  // 0 is libcurl's "no limit"; a limit beyond its range is no limit either.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<long>::max() / 1000;
  // 30 seconds become 30000 ms. The bound was divided by 1000 beforehand, so this product cannot
  // overflow; zero and negative settings also mean no limit.
  request.timeout = std::chrono::milliseconds(
      meta.timeout_seconds > 0 && meta.timeout_seconds < kMaxSeconds ? meta.timeout_seconds * 1000 : 0);
  // A raw body and form fields exclude each other; with both set nothing is sent, whatever the
  // method.
  if (!meta.body.empty() && !meta.form_fields.empty()) return std::make_unique<HttpCallResult>();
  std::string content_type;
  if (!meta.body.empty()) {
    // Only a JSON object made up of strings is sent as JSON, in its re-encoded form. Other text,
    // JSON arrays and numbers included, goes out byte for byte as an octet stream.
    if (auto json = ReencodeStringObject(meta.body)) {
      request.body = std::move(*json);
      content_type = "application/json; charset=utf-8";
    } else {
      request.body = meta.body;
      content_type = "application/octet-stream";
    }
  } else if (!meta.form_fields.empty()) {
    request.body = EncodeForm(meta.form_fields);
    content_type = "application/x-www-form-urlencoded";
  }
  // Must come before RequestHeaders: the emptied content type is what keeps that function from
  // adding a Content-Type for a body that is not sent.
  if (method == "HEAD") {
    request.body.clear();
    content_type.clear();
  }
  request.headers = RequestHeaders(meta, content_type);
  // The method and header names are tokens and the values hold no control characters
  // (a tab aside), so that nothing a script passes can end a line and add its own.
  auto token = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
  };
  auto field_value = [](std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are let through, so UTF-8 text can stand in a value; the unsigned cast
      // keeps them from looking like control characters.
      return (u < 0x20 && u != '\t') || u == 0x7f;
    });
  };
  if (!token(method)) return std::make_unique<HttpCallResult>();
  // Runs over the finished list rather than the settings, so that the user agent and the
  // credentials are checked as well.
  for (const auto& [name, value] : request.headers) {
    if (!token(name) || !field_value(value)) return std::make_unique<HttpCallResult>();
  }
  try {
    return std::make_unique<HttpCallResult>(
        std::make_unique<HttpBodyStream>(request, std::move(interrupted)));
  } catch (const std::exception&) {
    return std::make_unique<HttpCallResult>();  // the reason is not kept
  }
}

// No response, a body over the limit and a broken read all give nullopt, which both callers turn
// into an empty result.
std::optional<std::string> HttpCallResult::ReadWhole() {
  if (!stream_) return std::nullopt;
  return ReadBounded(*stream_);
}

std::string HttpCallResult::BodyAsString() { return ReadWhole().value_or(std::string()); }

std::vector<std::uint8_t> HttpCallResult::BodyAsBytes() {
  const std::string body = ReadWhole().value_or(std::string());
  return {body.begin(), body.end()};
}

bool HttpCallResult::BodySaveToFile(const std::string& path) {
  if (!stream_) return false;
  // An existing file is emptied here, before the first chunk is read; if the transfer then fails,
  // the part already written stays on disk and the method returns false.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = true;
  const bool whole = stream_->ReadBody([fd, &written](std::string_view chunk) {
    // The outcome is kept outside the lambda as well as returned, so that a failed write both ends
    // the reading and reaches the final result.
    written = WriteAll(fd, chunk);
    return written;
  });
  // Closed on its own line so that it happens after a failed transfer too; close can also report a
  // write error that surfaced late.
  const bool closed = ::close(fd) == 0;
  return whole && written && closed;
}

std::string HttpCallResult::ContentType() const {
  return stream_ ? FirstHeader(stream_->headers(), "Content-Type") : std::string();
}

std::int64_t HttpCallResult::ContentLength() const {
  if (!stream_) return 0;
  // Checked before the status and the declared length: a chunked response has no length known in
  // advance, so its Content-Length is ignored.
  for (const auto& encoding : Encoding()) {
    if (encoding == "chunked") return -1;
  }
  const long status = stream_->status();
  // Responses with these statuses have no body, so the answer is 0 whatever length they declare.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 0;
  const std::string declared = FirstHeader(stream_->headers(), "Content-Length");
  if (declared.empty() ||
      !std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  errno = 0;
  const unsigned long long n = std::strtoull(declared.c_str(), nullptr, 10);
  // Two limits apply: errno catches what unsigned long long cannot hold, the comparison what fits
  // there but not in the signed result, such as 18446744073709551615.
  if (errno != 0 || n > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(n);
}

std::map<std::string, std::string> HttpCallResult::Headers() const {
  std::map<std::string, std::string> out;
  if (!stream_) return out;
  // emplace leaves an existing key alone, which keeps the first value; the canonical form makes
  // names that differ only in case share one key.
  for (const auto& [name, value] : stream_->headers()) out.emplace(CanonicalHeaderName(name), value);
  return out;
}

// Collects over all such headers in the order received: "gzip, Chunked" gives "gzip" and
// "chunked". ContentLength relies on the lower case for its comparison.
std::vector<std::string> HttpCallResult::Encoding() const {
  std::vector<std::string> out;
  if (!stream_) return out;
  for (const auto& [name, value] : stream_->headers()) {
    if (Lower(name) != "transfer-encoding") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string item = Lower(Trim(rest.substr(0, comma)));
      if (!item.empty()) out.push_back(std::move(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<HttpCookie> HttpCallResult::Cookies() const {
  std::vector<HttpCookie> out;
  if (!stream_) return out;
  for (const auto& [name, value] : stream_->headers()) {
    if (Lower(name) != "set-cookie") continue;
    // Each header is parsed as one cookie and not split at commas, since an Expires date contains
    // one. Unusable cookies are left out without notice.
    if (auto cookie = ParseSetCookie(value)) out.push_back(std::move(*cookie));
  }
  return out;
}

}  // namespace ombrix::library

/*
 * Builds the Authorization header of a signed AWS request. The request is first written as
 * canonical text, which is hashed and placed in a string to sign together with the time and the
 * scope; a key derived from the secret and that same scope then signs it. The server repeats these
 * steps, so a single differing byte in order, case, blanks or encoding makes the signature
 * invalid. Both the canonical text and the SignedHeaders list are built from CanonicalHeaders,
 * which keeps them in agreement.
 */
#include "remote/objstore/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace ombrix::remote::objstore {
namespace {

// Taking an unsigned char matters: isalnum is undefined for the negative values that a plain char
// can hold.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string TrimValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written once another character follows, so trailing blanks
      // vanish; leading ones are never noted because `out` is still empty. "  a  b " becomes "a
      // b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Passes on the raw digest bytes, not their hex form, since they serve as the key of the next
// HMAC.
std::string Digest(const Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "+" is 0x2B, so the digits at 2 and 11 give "%2B".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string CanonicalQuery(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  // Sorting must follow the encoding, which can change the order: raw "a-" sorts before "a/", but
  // "a%2F" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    // The equals sign is written even when the value is empty, as the signing rules require.
    out.append(name).append("=").append(value);
  }
  return out;
}

namespace {

// Lower-case names with their trimmed values, sorted; values of repeated names joined by ",".
std::map<std::string, std::string> CanonicalHeaders(const SignedHeaders& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    // The map supplies the sorting by lower-case name, while repeated names keep their values in
    // the order given.
    std::string& slot = out[Lower(name)];
    if (!slot.empty()) slot.push_back(',');
    slot.append(TrimValue(value));
  }
  return out;
}

std::string SignedHeaderNames(const std::map<std::string, std::string>& headers) {
  std::string names;
  for (const auto& [name, value] : headers) {
    if (!names.empty()) names.push_back(';');
    names.append(name);
  }
  return names;
}

}  // namespace

std::string CanonicalRequest(const SigningRequest& request) {
  std::map<std::string, std::string> headers = CanonicalHeaders(request.headers);
  // canonical_uri goes in as it is; encoding it again would turn "%20" into "%2520".
  std::string out =
      request.method + "\n" + request.canonical_uri + "\n" + CanonicalQuery(request.query) + "\n";
  for (const auto& [name, value] : headers) out.append(name).append(":").append(value).append("\n");
  // Each header line already ends in a newline, so this one makes the blank line that separates
  // the headers from the list of their names.
  out.append("\n").append(SignedHeaderNames(headers)).append("\n").append(request.payload_hash);
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent signers do not share a static buffer as they
  // would with gmtime.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

Sha256Digest SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  // Each step's output is the key of the next, so the order of date, region and service is fixed,
  // and a key is valid for that one combination only.
  Sha256Digest k_date = HmacSha256("AWS4" + std::string(secret), date);
  Sha256Digest k_region = HmacSha256(Digest(k_date), region);
  Sha256Digest k_service = HmacSha256(Digest(k_region), service);
  return HmacSha256(Digest(k_service), "aws4_request");
}

std::string Authorization(const AwsCredentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amz_date,
                          const SigningRequest& request) {
  // The first eight characters of `amz_date` are the day, YYYYMMDD. Taking it from there keeps
  // scope, key and signed time on the same day, even around midnight.
  const std::string date(amz_date.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                              HexLower(Sha256(CanonicalRequest(request)));
  const std::string signature =
      HexLower(HmacSha256(Digest(SigningKey(credentials.secret_access_key, date, region, service)), to_sign));
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
         ", SignedHeaders=" + SignedHeaderNames(CanonicalHeaders(request.headers)) +
         ", Signature=" + signature;
}

}  // namespace ombrix::remote::objstore

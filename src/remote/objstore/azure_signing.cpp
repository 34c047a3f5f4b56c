/*
 * Builds the text an Azure Blob Storage request is signed over and turns it into the Authorization
 * value. AzureAuthorization gets the text from AzureStringToSign, runs HMAC-SHA256 over it and
 * encodes the digest. Method, path, query, account and headers all go in, so a request has to be
 * complete before it is signed: a signed part changed afterwards no longer matches the signature.
 */
#include "remote/objstore/azure_signing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "core/crypto.h"

namespace ombrix::remote::objstore {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value with surrounding white space removed and inner runs folded into one space.
std::string Folded(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A run is only noted here and written out before the next visible character, so runs at
      // either end vanish and two spaces between a and b become one.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // `name` has to be in lower case, as only the key is lowered. The first match wins, and an
    // absent header yields an empty string.
    if (Lower(key) == name) return value;
  }
  return {};
}

}  // namespace

std::string AzureStringToSign(const AzureSigningRequest& request) {
  std::string text = request.method + "\n";
  // The order is part of the signed text. An absent header still adds its newline, so the later
  // fields keep their places.
  for (const char* name :
       {"content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
        "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    std::string value = HeaderValue(request.headers, name);
    // A zero length is signed as an empty field (service versions 2015-02-21 and later).
    if (std::string_view(name) == "content-length" && value == "0") value.clear();
    text += value + "\n";
  }
  // Keyed by the lowered name, so the lines come out sorted whatever order the headers were added
  // in.
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : request.headers) {
    std::string lower = Lower(name);
    if (lower.rfind("x-ms-", 0) == 0) ms[lower] = Folded(value);
  }
  for (const auto& [name, value] : ms) text += name + ":" + value + "\n";
  text += "/" + request.account + request.encoded_path;
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& [name, value] : request.query) query[Lower(name)].push_back(value);
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    text += "\n" + name + ":";
    // Values b and a of Comp give a newline and then comp:a,b. The newline leads each line, so the
    // text ends without one.
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
  }
  return text;
}

std::string AzureAuthorization(const AzureSigningRequest& request, std::string_view key) {
  Sha256Digest mac = HmacSha256(key, AzureStringToSign(request));
  return "SharedKey " + request.account + ":" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Written out by hand: the names must not follow the process's locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // For Tue, 15 Dec 2026 the fields are tm_wday 2, tm_mon 11 and tm_year 126, which counts from
  // 1900.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace ombrix::remote::objstore

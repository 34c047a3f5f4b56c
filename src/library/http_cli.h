// The scripts' HTTP client object: request settings that builder methods fill in, one
// exchange per verb on the program's HTTP client (core/http_client.h), and the result
// with its once-readable body. Silent by design: nothing here prints, logs or sets
// LastError; a failed exchange is a result whose IsValid() is false.
//
// Thread-safety: a settings object and its results belong to the script thread that
// made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace ombrix::library {

// The settings of one HttpCli object (its `_meta`); all start empty, false or 0.
struct HttpCallMeta {
  std::string url, accept, api_key, basic_user, basic_password, bearer, body, user_agent;
  std::map<std::string, std::string> form_fields;
  std::map<std::string, std::string> headers;  // by canonical name
  bool skip_verify = false;
  std::int64_t timeout_seconds = 0;  // the whole exchange when above 0
};

// One cookie a response sets, with the fields scripts see.
struct HttpCookie {
  std::string Name, Value, Path, Domain;
  std::string Expires;      // UTC, "2006-01-02T15:04:05Z"; empty when absent or unreadable
  std::string RawExpires;   // the attribute as sent
  std::int64_t MaxAge = 0;  // 0: none given; -1: "Max-Age" of 0 or less (delete now)
  bool Secure = false, HttpOnly = false;
  int SameSite = 0;                   // 0 none given, 1 given without a known mode, 2 Lax, 3 Strict, 4 None
  std::string Raw;                    // the whole header value
  std::vector<std::string> Unparsed;  // attributes not understood, as sent
};

// The response of one exchange, or none.
class HttpCallResult {
 public:
  HttpCallResult() = default;  // no response
  explicit HttpCallResult(std::unique_ptr<HttpBodyStream> stream) : stream_(std::move(stream)) {}

  bool IsValid() const { return stream_ != nullptr; }
  std::int64_t StatusCode() const { return stream_ ? stream_->status() : 0; }
  // The body readers: the first one consumes the body, later ones see it empty. The two
  // in-memory readers give up (empty) on a body above kMaxTextBytes.
  std::string BodyAsString();
  std::vector<std::uint8_t> BodyAsBytes();
  bool BodySaveToFile(const std::string& path);  // streams; the body never sits in memory
  std::string ContentType() const;
  std::int64_t ContentLength() const;                  // -1 when none is declared; 0 without a response
  std::map<std::string, std::string> Headers() const;  // canonical name -> first value
  std::vector<std::string> Encoding() const;           // transfer encodings
  std::vector<HttpCookie> Cookies() const;

 private:
  std::optional<std::string> ReadWhole();
  std::unique_ptr<HttpBodyStream> stream_;
};

// Sends one request built from `meta`; never throws for network, URL or HTTP failures.
// `interrupted` is polled while the exchange waits (a halt or the service's shutdown),
// at once when `wake_fd` (the job's halt descriptor, or -1) becomes readable.
std::unique_ptr<HttpCallResult> SendHttpCall(const HttpCallMeta& meta, const std::string& method,
                                             std::function<bool()> interrupted, int wake_fd = -1);

// ---- the parts, exposed for tests ---------------------------------------------------

// "content-type" -> "Content-Type"; a name with characters outside a header token stays as is.
std::string CanonicalHeaderName(std::string_view name);
// A JSON object of strings only, encoded again compactly with sorted keys and "<", ">",
// "&" escaped; nullopt for any other text.
std::optional<std::string> ReencodeStringObject(std::string_view text);
// name=value pairs by ascending name, percent-encoded with "+" for a space.
std::string EncodeForm(const std::map<std::string, std::string>& fields);
// The request's headers in the order they are set, a later one replacing an earlier one.
HttpHeaders RequestHeaders(const HttpCallMeta& meta, const std::string& content_type);
// One "Set-Cookie" value; nullopt when its name or value is unusable.
std::optional<HttpCookie> ParseSetCookie(std::string_view line);

}  // namespace ombrix::library

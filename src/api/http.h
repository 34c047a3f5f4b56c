// What handlers and layers of the HTTPS service see of one exchange: the request, the
// response being built, and the request context (client address, route, parameters,
// verified identity, recorded error texts). Free of sockets and of Beast: handlers
// are testable with plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/revoked_tokens.h"

namespace ombrix::api {

// Header names compare case-insensitively; a name may repeat.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every value of the name
  void Remove(std::string_view name);
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in the order received.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the URL path as sent (percent-escapes kept)
  std::string query;   // raw query without "?"; empty when there is none
  Headers headers;
  std::string body;
  std::string remote_address;  // host part of the connection's peer address
  std::string remote_port;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Compact JSON with "application/json; charset=utf-8".
  void Json(int code, const OrderedJson& value);
  // A body already serialised as ToJsonText writes it, with the same content type.
  void JsonText(int code, std::string text);
  // The error body {"message": text}.
  void Message(int code, const std::string& text);
  void Empty(int code);
};

struct Context {
  Request& request;
  Response& response;
  std::string client_address;                 // whitelists and the request log use this
  std::string route;                          // the matched route pattern, e.g. /v1/adm/jobs/:jobid
  std::map<std::string, std::string> params;  // path parameters by name, percent-decoded
  std::vector<std::string> errors;            // texts recorded by guards and handlers
  std::optional<TokenClaims> token;           // the verified administrator token
  std::string bearer;                         // its raw text
  std::string api_key_name;                   // the API key record that passed

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

using Next = std::function<void()>;
// A layer or guard: calls `next` to continue the chain, or sets the response and
// returns to stop it. Work after `next` returns sees the finished response.
using Layer = std::function<void(Context&, const Next&)>;
using Handler = std::function<void(Context&)>;

// "%2F" -> "/", "+" kept; malformed escapes are left as they are.
std::string PercentDecode(std::string_view text);
// Escapes a path segment for a Location header.
std::string EscapePathSegment(std::string_view text);
// The value of query parameter `name` in a raw query as a decimal integer, or `fallback`.
std::int64_t QueryInteger(const std::string& query, std::string_view name, std::int64_t fallback);

}  // namespace ombrix::api

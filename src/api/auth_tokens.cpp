#include "api/auth_tokens.h"

#include <jwt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"

namespace ombrix::api {
namespace {

using JwtPtr = std::unique_ptr<jwt_t, decltype(&jwt_free)>;

std::string ErrnoText(int code) { return std::generic_category().message(code); }

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The parts between the dots.
std::vector<std::string_view> Segments(std::string_view token) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1)
    out.push_back(token.substr(start, dot - start));
  out.push_back(token.substr(start));
  return out;
}

// base64url without padding, decoded and parsed as a JSON object.
std::optional<Json> SegmentObject(std::string_view segment) {
  if (segment.size() % 4 == 1 || !std::all_of(segment.begin(), segment.end(), IsBase64UrlChar))
    return std::nullopt;
  std::string text(segment);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  text.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> bytes = Base64Decode(text);
  if (!bytes) return std::nullopt;
  Json value = Json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A NumericDate: JSON number of seconds, fractions dropped, clamped to the int64 range.
std::optional<std::int64_t> UnixSeconds(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), kMax));
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float() || !std::isfinite(v.get<double>())) return std::nullopt;
  double d = std::trunc(v.get<double>());
  if (d >= 9.2e18) return kMax;
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Fills `claims` from the payload; the error text, or empty.
std::string ReadClaims(const Json& payload, TokenClaims& claims) {
  for (auto [key, slot] : {std::pair{"exp", &claims.exp}, {"nbf", &claims.nbf}, {"iat", &claims.iat}}) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) continue;
    *slot = UnixSeconds(*it);
    if (!*slot) return std::string("token is malformed: ") + key + " is not a number";
  }
  if (!claims.exp) return "token is malformed: exp is missing";
  if (auto it = payload.find("name"); it != payload.end() && it->is_string())
    claims.name = it->get<std::string>();
  if (auto it = payload.find("admin"); it != payload.end() && it->is_boolean())
    claims.admin = it->get<bool>();
  return {};
}

std::string TimeError(const TokenClaims& c, std::int64_t now) {
  if (now > *c.exp) return "Token is expired";
  if (c.nbf && now < *c.nbf) return "Token is not valid yet";
  if (c.iat && now < *c.iat) return "Token used before issued";
  return {};
}

// libjwt recomputes the HMAC named by the header over the token's first two segments and
// compares its encoding with the third in constant time.
bool SignatureValid(const std::string& token, std::string_view secret) {
  jwt_t* raw = nullptr;
  int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                      static_cast<int>(secret.size()));
  JwtPtr jwt(raw, jwt_free);
  return rc == 0 && jwt && jwt_get_alg(jwt.get()) != JWT_ALG_NONE;
}

// Checking a signature and parsing the claims cost more than the rest of an authenticated
// request, and a client sends the same token with every request: the claims of a token
// that passed are remembered with the secret it was checked under, keyed by the token's
// exact text. Only the time claims are checked again on each use; revocation is the
// caller's check, as before. At most kKept tokens are remembered: when full, all are
// forgotten at once and checked afresh.
class CheckedTokens {
 public:
  std::optional<TokenClaims> Find(const std::string& token, std::string_view secret) {
    std::lock_guard lock(mu_);
    if (secret != secret_) return std::nullopt;
    auto it = claims_.find(token);
    if (it == claims_.end()) return std::nullopt;
    return it->second;
  }

  void Remember(const std::string& token, std::string_view secret, const TokenClaims& claims) {
    std::lock_guard lock(mu_);
    if (secret != secret_ || claims_.size() >= kKept) {
      claims_.clear();
      secret_.assign(secret);
    }
    claims_.emplace(token, claims);
  }

 private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mu_;
  std::string secret_;
  std::unordered_map<std::string, TokenClaims> claims_;
};

CheckedTokens& Checked() {
  static CheckedTokens checked;
  return checked;
}

}  // namespace

IssuedToken IssueAdminToken(std::string_view name, std::int64_t exp, std::string_view secret) {
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw)) return {{}, ErrnoText(rc)};
  JwtPtr jwt(raw, jwt_free);
  // jti: logins in the same second still get tokens of their own, so that logging out one
  // session (which revokes the token text) leaves the others alone.
  std::string claims = OrderedJson{{"name", name}, {"admin", true}, {"exp", exp}, {"jti", UUIDv4()}}.dump(
      -1, ' ', false, OrderedJson::error_handler_t::replace);
  if (int rc = jwt_add_grants_json(jwt.get(), claims.c_str())) return {{}, ErrnoText(rc)};
  if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                           static_cast<int>(secret.size())))
    return {{}, ErrnoText(rc)};
  std::unique_ptr<char, decltype(&std::free)> text(jwt_encode_str(jwt.get()), std::free);
  if (!text) return {{}, ErrnoText(errno ? errno : EINVAL)};
  return {text.get(), {}};
}

VerifiedToken VerifyAdminToken(std::string_view token, std::string_view secret, std::int64_t unix_now) {
  VerifiedToken out;
  std::string text(token);
  if (std::optional<TokenClaims> known = Checked().Find(text, secret)) {
    out.claims = std::move(*known);
    out.error = TimeError(out.claims, unix_now);
    return out;
  }
  std::vector<std::string_view> parts = Segments(token);
  if (parts.size() != 3) return {{}, "token contains an invalid number of segments"};
  std::optional<Json> header = SegmentObject(parts[0]);
  if (!header) return {{}, "token is malformed: header is not base64url-encoded JSON"};
  auto alg = header->find("alg");
  std::string method = alg == header->end() ? "<nil>"
                       : alg->is_string()   ? alg->get<std::string>()
                                            : alg->dump();
  if (method != "HS256" && method != "HS384" && method != "HS512")
    return {{}, "Unexpected signing method: " + method};
  std::optional<Json> payload = SegmentObject(parts[1]);
  if (!payload) return {{}, "token is malformed: claims are not base64url-encoded JSON"};
  // Only the exact spelling verifies: libjwt reads up to a zero byte, and a revoked token
  // with anything appended must not pass as a new one.
  if (!std::all_of(parts[2].begin(), parts[2].end(), IsBase64UrlChar) || !SignatureValid(text, secret))
    return {{}, "signature is invalid"};
  if (out.error = ReadClaims(*payload, out.claims); !out.error.empty()) return out;
  Checked().Remember(text, secret, out.claims);
  out.error = TimeError(out.claims, unix_now);
  return out;
}

}  // namespace ombrix::api

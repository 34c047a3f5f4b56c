#include "api/auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "api/auth_ip_match.h"
#include "api/auth_tokens.h"
#include "core/crypto.h"

namespace ombrix::api {
namespace {

std::int64_t Now(const AuthSettings& s) {
  if (s.unix_now) return s.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Constant time in the content; the lengths are not secret (verifiers are 44 characters).
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

struct Credentials {
  std::string user, password;
};

// "Basic " + base64("user:password"); the password is everything after the first colon.
// Malformed base64 is refused as a whole rather than read up to the first bad character.
std::optional<Credentials> BasicCredentials(const std::string& header) {
  std::size_t blank = header.find(' ');
  if (blank == std::string::npos || header.compare(0, blank, "Basic") != 0) return std::nullopt;
  std::optional<std::string> decoded = Base64Decode(std::string_view(header).substr(blank + 1));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool PasswordMatches(const RecordStore& store, const Credentials& c) {
  StoreResult<AdminObj> admin = store.Load<AdminObj>(c.user);
  if (!admin.ok()) return false;
  AdminObj candidate{c.user, c.password};
  HashPass(candidate);
  return SameSecret(candidate.Password, admin->Password);
}

// The value of `name` in an application/x-www-form-urlencoded text; empty when absent.
std::string FormValue(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    std::size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return {};
    std::string value(pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return PercentDecode(value);
  }
  return {};
}

// The token of the Authorization header ("Bearer " in any letter case, or the bare
// value), else the access_token field of a form body. The query string is not read: a
// URL ends up in browser histories and in the logs of proxies, which this service
// cannot redact.
std::string AuthenticatorToken(const Request& r) {
  std::string header = r.headers.Get("Authorization");
  if (!header.empty()) return StartsWithNoCase(header, "Bearer ") ? header.substr(7) : header;
  if (!StartsWithNoCase(r.headers.Get("Content-Type"), "application/x-www-form-urlencoded")) return {};
  return FormValue(r.body, "access_token");
}

// The ledger the settings name: the shared one, else one over the process's maps.
std::shared_ptr<TokenLedger> LedgerOf(const AuthSettings& s) {
  if (s.ledger != nullptr) return std::shared_ptr<TokenLedger>(s.ledger, [](TokenLedger*) {});
  return std::make_shared<LocalTokenLedger>(s.issued, s.revoked);
}

constexpr const char* kLedgerUnavailable = "Internal server error";

// Deleting an administrator through the API revokes its tokens at once; looking the
// record up catches one removed by other means. A name found is trusted for a second
// instead of being looked up on every request; a name not found is never trusted.
class KnownAdmins {
 public:
  bool Exists(const RecordStore& store, const std::string& name) {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    {
      std::lock_guard lock(mu_);
      auto it = seen_until_.find(name);
      if (it != seen_until_.end() && now < it->second) return true;
    }
    if (!store.Exists<AdminObj>(name)) return false;
    std::lock_guard lock(mu_);
    if (seen_until_.size() >= kKept) seen_until_.clear();
    seen_until_[name] = now + kTrusted;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kTrusted{1};
  static constexpr std::size_t kKept = 1024;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_until_;
};

}  // namespace

std::string BearerToken(const Request& request) {
  std::string header = request.headers.Get("Authorization");
  if (header.size() <= 7 || header.compare(0, 6, "Bearer") != 0) return {};
  return header.substr(7);
}

Handler Login(AuthSettings settings) {
  return [ledger = LedgerOf(settings), s = std::move(settings)](Context& ctx) {
    std::optional<Credentials> c = BasicCredentials(ctx.request.headers.Get("Authorization"));
    if (!c || !PasswordMatches(s.store, *c)) return ctx.response.Message(401, "Unauthorized");
    std::int64_t exp = Now(s) + std::chrono::duration_cast<std::chrono::seconds>(s.token_life).count();
    IssuedToken issued = IssueAdminToken(c->user, exp, s.signing_secret);
    if (!issued.ok()) return ctx.response.Message(500, issued.error);
    try {
      ledger->Issued(issued.token, TokenClaims{.name = c->user, .admin = true, .exp = exp});
      // A password change or a deletion between the check above and the registration
      // has revoked the administrator's tokens without this one: check again now that it
      // is registered, and a change after this point revokes it as well.
      if (!PasswordMatches(s.store, *c)) {
        ledger->RevokeAllOf(c->user);
        return ctx.response.Message(401, "Unauthorized");
      }
    } catch (const std::exception& e) {
      ctx.errors.push_back(std::string("token ledger: ") + e.what());
      return ctx.response.Message(500, kLedgerUnavailable);
    }
    ctx.response.Json(200, {{"token", issued.token}});
  };
}

Handler Logout(AuthSettings settings) {
  return [ledger = LedgerOf(settings), s = std::move(settings)](Context& ctx) {
    std::string token = BearerToken(ctx.request);
    if (token.empty()) return ctx.response.Message(400, "Empty JWT in request");
    try {
      if (ledger->IsRevoked(token)) return ctx.response.Message(401, "Invalid JWT");
      VerifiedToken v = VerifyAdminToken(token, s.signing_secret, Now(s));
      if (!v.ok()) return ctx.response.Message(401, v.error);
      ledger->Revoke(token, v.claims);
    } catch (const std::exception& e) {
      ctx.errors.push_back(std::string("token ledger: ") + e.what());
      return ctx.response.Message(500, kLedgerUnavailable);
    }
    ctx.response.Message(200, "Successfully logged out");
  };
}

Layer JwtPrecheck(AuthSettings settings) {
  return [ledger = LedgerOf(settings)](Context& ctx, const Next& next) {
    std::string token = BearerToken(ctx.request);
    if (token.empty()) {
      ctx.errors.push_back("empty JWT in request");
      return ctx.response.Message(400, "Empty JWT in request");
    }
    bool revoked = false;
    try {
      revoked = ledger->IsRevoked(token);
    } catch (const std::exception& e) {
      ctx.errors.push_back(std::string("token ledger: ") + e.what());
      return ctx.response.Message(500, kLedgerUnavailable);
    }
    if (revoked) {
      ctx.errors.push_back("InvalidJWT");
      return ctx.response.Message(401, "Invalid JWT");
    }
    next();
  };
}

Layer JwtAuthenticator(AuthSettings settings) {
  return [s = std::move(settings), admins = std::make_shared<KnownAdmins>()](Context& ctx, const Next& next) {
    std::string token = AuthenticatorToken(ctx.request);
    VerifiedToken v = token.empty() ? VerifiedToken{{}, "missing or malformed jwt"}
                                    : VerifyAdminToken(token, s.signing_secret, Now(s));
    if (v.ok() && !admins->Exists(s.store, v.claims.name)) v.error = "administrator no longer exists";
    if (!v.ok()) {
      ctx.errors.push_back(v.error);
      return ctx.response.Empty(401);
    }
    ctx.token = std::move(v.claims);
    ctx.bearer = std::move(token);
    next();
  };
}

Layer SpecialAPIKey(AuthSettings settings) {
  return [s = std::move(settings)](Context& ctx, const Next& next) {
    auto refuse = [&](int status, const char* recorded, const char* message) {
      if (*recorded) ctx.errors.push_back(recorded);
      ctx.response.Message(status, message);
    };
    std::string key = ctx.request.headers.Get("X-API-Key");
    if (key.empty())
      return refuse(403, "API-Key not found in request header", "API-Key not found in request headers");
    StoreResult<APIKey> record = s.store.Load<APIKey>(key);
    if (!record.ok())
      return refuse(403, "API-Key not found in configuration database",
                    "API-Key not found in configuration database");
    if (!SameSecret(record->Key, key)) return refuse(403, "API-Key not valid", "API-Key not valid");
    if (!record->WhiteList.empty() && !WhitelistAdmits(record->WhiteList, ctx.client_address))
      return refuse(404, "", "Client IP not found in API-Key whitelist");
    ctx.api_key_name = record->Key;
    next();
  };
}

}  // namespace ombrix::api

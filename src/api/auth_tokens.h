// Administrator tokens: JSON Web Tokens in compact form, signed with HMAC under the
// process's token-signing secret. Issued tokens carry the header {"alg":"HS256",
// "typ":"JWT"} and the claims name (the administrator), admin (true), exp (Unix
// seconds) and jti (a random UUID, so that no two issued tokens are the same text).
// Verification accepts HS256, HS384 and HS512 and nothing else; "none" and every
// public-key method are refused before any signature work.
//
// Error texts are shown to the caller (logout) or written to the request log; they
// never contain the token.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/revoked_tokens.h"

namespace ombrix::api {

struct IssuedToken {
  std::string token;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

// Signs {"name": name, "admin": true, "exp": exp, "jti": a new random UUID} with HS256
// and `secret`.
IssuedToken IssueAdminToken(std::string_view name, std::int64_t exp, std::string_view secret);

struct VerifiedToken {
  TokenClaims claims;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

// Parses `token`, checks its method and signature under `secret`, then its time claims
// at `unix_now`: exp is required and must not have passed, nbf and iat must not lie in
// the future when present. The errors, in the order they are checked:
//   "token contains an invalid number of segments", "token is malformed: ..." (also for
//   a missing exp), "Unexpected signing method: <alg>", "signature is invalid",
//   "Token is expired", "Token is not valid yet", "Token used before issued".
// The claims of a token that passed are remembered (bounded), so the same token under the
// same secret is parsed and its signature checked once; its times are checked every time.
VerifiedToken VerifyAdminToken(std::string_view token, std::string_view secret, std::int64_t unix_now);

}  // namespace ombrix::api

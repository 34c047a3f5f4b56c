// Authentication of the service's two kinds of callers.
//
// Administrators log in with HTTP Basic credentials at GET /login and receive a token
// (auth_tokens.h) that they present as "Authorization: Bearer <token>"; GET /logout
// revokes a token before its expiry. Outside systems send an API key in X-API-Key; a key
// may be bound to a whitelist of client addresses (auth_ip_match.h).
//
// How the route table wires them:
//   GET /login      Login, behind the per-client limiter
//   GET /logout     JwtAuthenticator, then Logout
//   /v1/adm/...     JwtPrecheck, then JwtAuthenticator, then the endpoint
//   /v1/jobs/...    SpecialAPIKey, then the endpoint
//
// Refusals answer {"message": text} unless noted. Texts recorded in Context::errors go to
// the request log only; none of them contains a password, key or token.
// API keys are read from the record store on every request, so a change takes effect on
// the next one. Every token issued is registered until it expires, so that deleting an
// administrator or setting its password can revoke all of its tokens (RevokeTokensOf);
// a token whose administrator no longer exists is refused in any case, within a second
// when the record was removed other than through the API.
// Thread-safety: the returned handlers and layers may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/http.h"
#include "core/revoked_tokens.h"
#include "core/token_ledger.h"
#include "store/record_store.h"

namespace ombrix::api {

struct AuthSettings {
  const RecordStore& store;                // administrators and API keys
  RevokedTokens& revoked;                  // tokens ended early (the process state's)
  IssuedTokens& issued;                    // tokens issued by Login (the process state's)
  std::string signing_secret;              // TokenSigningSecret(): new at every start
  std::chrono::minutes token_life{60};     // the jwtlife setting
  std::function<std::int64_t()> unix_now;  // seconds since the epoch; the system clock when empty
  // The ledger of issued and revoked tokens when it is not `issued` and `revoked` above
  // (a cluster's shared one); must outlive the handlers. A ledger that cannot be reached
  // answers 500 "Internal server error" to login, logout and every administrator request.
  TokenLedger* ledger = nullptr;
};

// GET /login. 200 {"token": ...} for a known administrator and matching password (the
// token is registered in AuthSettings::issued); 401 "Unauthorized" for anything else,
// including a password changed while the token was being made; 500 with the signer's
// text if signing fails.
Handler Login(AuthSettings settings);

// GET /logout. Revokes the bearer token: 200 "Successfully logged out"; 400 "Empty JWT in
// request"; 401 "Invalid JWT" when already revoked; 401 with the verification error.
Handler Logout(AuthSettings settings);

// First token guard of /v1/adm: 400 "Empty JWT in request" without a bearer token, 401
// "Invalid JWT" for a revoked one.
Layer JwtPrecheck(AuthSettings settings);

// Verifies the token, checks that its administrator still exists, and stores its claims
// in Context::token (raw text in Context::bearer). Any failure answers 401 with an empty
// body and records the reason.
Layer JwtAuthenticator(AuthSettings settings);

// Guard of /v1/jobs: 403 for a missing, unknown or mismatched key, 404 "Client IP not
// found in API-Key whitelist" for a client outside the key's non-empty whitelist. Uses
// Context::client_address, which the transport fills (honouring "proxed").
// Sets Context::api_key_name on success.
Layer SpecialAPIKey(AuthSettings settings);

// The token after "Bearer" and one more character of the Authorization header; empty
// unless the header is longer than 7 characters and starts with exactly "Bearer".
std::string BearerToken(const Request& request);

}  // namespace ombrix::api

#include "core/revoked_tokens.h"

namespace ombrix {

bool TokenClaims::ValidAt(std::int64_t unix_now) const {
  if (exp && unix_now > *exp) return false;
  if (nbf && unix_now < *nbf) return false;
  if (iat && unix_now < *iat) return false;
  return true;
}

std::size_t RevokeTokensOf(const std::string& name, IssuedTokens& issued, RevokedTokens& revoked) {
  std::size_t moved = 0;
  for (auto& [token, claims] : issued.Snapshot()) {
    if (claims.name != name) continue;
    // Revoked first: between the two steps the token is in both maps, never in neither.
    revoked.Set(token, claims);
    issued.Remove(token);
    ++moved;
  }
  return moved;
}

}  // namespace ombrix

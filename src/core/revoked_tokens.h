// Administrator tokens by their raw text: those this process issued, and those ended
// before their expiry (by logout, or because their administrator was deleted or got a
// new password). Both are kept until their claims expire.
//
// Thread-safety: every method may be called from any thread (32 shards, one lock each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sharded_map.h"

namespace ombrix {

// The claims of an administrator token, as parsed when it was verified.
struct TokenClaims {
  std::string name;
  bool admin = false;
  std::optional<std::int64_t> exp, nbf, iat;  // Unix seconds

  // True while `exp` has not passed and `nbf`/`iat` are not in the future.
  bool ValidAt(std::int64_t unix_now) const;
};

// Raw token text -> its parsed claims.
using RevokedTokens = ShardedMap<TokenClaims>;
using IssuedTokens = ShardedMap<TokenClaims>;

// Moves every token issued to administrator `name` from `issued` to `revoked`; returns
// how many were moved.
std::size_t RevokeTokensOf(const std::string& name, IssuedTokens& issued, RevokedTokens& revoked);

}  // namespace ombrix

#include "core/revoked_tokens.h"

#include <functional>

namespace ombrix {

bool TokenClaims::ValidAt(std::int64_t unix_now) const {
  if (exp && unix_now > *exp) return false;
  if (nbf && unix_now < *nbf) return false;
  if (iat && unix_now < *iat) return false;
  return true;
}

RevokedTokens::Shard& RevokedTokens::ShardOf(const std::string& token) const {
  return shards_[std::hash<std::string>{}(token) % kShards];
}

void RevokedTokens::Set(const std::string& token, const TokenClaims& claims) {
  Shard& s = ShardOf(token);
  std::lock_guard lock(s.mutex);
  s.tokens.insert_or_assign(token, claims);
}

std::optional<TokenClaims> RevokedTokens::Get(const std::string& token) const {
  Shard& s = ShardOf(token);
  std::lock_guard lock(s.mutex);
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) return std::nullopt;
  return it->second;
}

void RevokedTokens::Remove(const std::string& token) {
  Shard& s = ShardOf(token);
  std::lock_guard lock(s.mutex);
  s.tokens.erase(token);
}

std::vector<std::pair<std::string, TokenClaims>> RevokedTokens::Snapshot() const {
  std::vector<std::pair<std::string, TokenClaims>> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    out.insert(out.end(), s.tokens.begin(), s.tokens.end());
  }
  return out;
}

}  // namespace ombrix

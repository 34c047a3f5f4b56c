// Tokens ended by logout, kept until their claims expire.
//
// Thread-safety: every method may be called from any thread (32 shards, one lock each).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix {

// The claims of an administrator token, as parsed when it was verified.
struct TokenClaims {
  std::string name;
  bool admin = false;
  std::optional<std::int64_t> exp, nbf, iat;  // Unix seconds

  // True while `exp` has not passed and `nbf`/`iat` are not in the future.
  bool ValidAt(std::int64_t unix_now) const;
};

class RevokedTokens {
 public:
  void Set(const std::string& token, const TokenClaims& claims);
  std::optional<TokenClaims> Get(const std::string& token) const;
  void Remove(const std::string& token);
  std::vector<std::pair<std::string, TokenClaims>> Snapshot() const;

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, TokenClaims> tokens;
  };
  static constexpr std::size_t kShards = 32;
  Shard& ShardOf(const std::string& token) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace ombrix

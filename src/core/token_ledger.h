// The ledger of administrator tokens: which tokens were issued, and which of them were
// ended before their expiry (by logout, or because their administrator was deleted or
// got a new password).
//
// A single service keeps it in its process state (LocalTokenLedger); the nodes of a
// cluster share one in their database (cluster/shared_tokens.h), so that a logout on
// one node holds on every other.
//
// Methods of a shared ledger throw std::runtime_error when the ledger cannot be
// reached; callers refuse what they were asked rather than guess.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/revoked_tokens.h"

namespace ombrix {

class TokenLedger {
 public:
  virtual ~TokenLedger() = default;

  // Registers a token just issued, so that RevokeAllOf can end it later.
  virtual void Issued(const std::string& token, const TokenClaims& claims) = 0;
  // Whether the token was ended before its expiry.
  virtual bool IsRevoked(const std::string& token) = 0;
  // Ends the token (issued here or not) until its expiry.
  virtual void Revoke(const std::string& token, const TokenClaims& claims) = 0;
  // Ends every registered token of administrator `name`; returns how many were ended.
  virtual std::size_t RevokeAllOf(const std::string& name) = 0;
};

// The ledger in a process's own maps (ProcessState::issued and ::revoked, which the
// housekeeping thread clears of expired tokens).
class LocalTokenLedger final : public TokenLedger {
 public:
  // `issued` and `revoked` must outlive this object.
  LocalTokenLedger(IssuedTokens& issued, RevokedTokens& revoked) : issued_(issued), revoked_(revoked) {}

  void Issued(const std::string& token, const TokenClaims& claims) override { issued_.Set(token, claims); }
  bool IsRevoked(const std::string& token) override { return revoked_.Get(token).has_value(); }
  void Revoke(const std::string& token, const TokenClaims& claims) override { revoked_.Set(token, claims); }
  std::size_t RevokeAllOf(const std::string& name) override {
    return RevokeTokensOf(name, issued_, revoked_);
  }

 private:
  IssuedTokens& issued_;
  RevokedTokens& revoked_;
};

}  // namespace ombrix

// The administrator tokens of a cluster: the ledger of issued and revoked tokens, and the
// secret that signs them, both in the cluster's database so that a token made by one
// node is accepted by every node and a logout on one node holds on all.
//
// A token never reaches the database: rows are keyed by the token's SHA-256 digest, and
// the signing secret is sealed with the configuration key exactly as a record is.
//
// Thread-safety: any thread may call any method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cluster/database.h"
#include "core/crypto.h"
#include "core/token_ledger.h"

namespace ombrix::cluster {

// The ledger in ombrix_tokens. Every check reads the table (one lookup by primary key),
// so a revocation on any node counts on the next request anywhere. Rows of expired
// tokens are deleted now and then (at most once a minute, by whichever node issues or
// revokes a token). Database failures are thrown as PgError.
class SharedTokens final : public TokenLedger {
 public:
  // `db` must outlive this object; `unix_now` (seconds) defaults to the system clock.
  explicit SharedTokens(Database& db, std::function<std::int64_t()> unix_now = {});

  void Issued(const std::string& token, const TokenClaims& claims) override;
  bool IsRevoked(const std::string& token) override;
  void Revoke(const std::string& token, const TokenClaims& claims) override;
  std::size_t RevokeAllOf(const std::string& name) override;

  // Deletes the rows of tokens expired before `unix_now`; returns how many.
  std::int64_t Prune(std::int64_t unix_now);

  // The key of a token's row: SHA-256 of the token, in lower-case hexadecimal.
  static std::string DigestOf(const std::string& token);

 private:
  void PruneNowAndThen();
  std::int64_t Now() const;

  Database& db_;
  std::function<std::int64_t()> unix_now_;
  std::atomic<std::int64_t> last_prune_{0};
};

// The token-signing secret of the cluster: the first node to ask creates a random one,
// sealed with `config_key` in ombrix_secrets; every node, then and later, reads back the
// one stored. Throws PgError when the database fails, and std::runtime_error when the
// stored secret does not open with `config_key` (the nodes were given different keys).
std::string SharedSigningSecret(Database& db, const Sha256Digest& config_key);

}  // namespace ombrix::cluster

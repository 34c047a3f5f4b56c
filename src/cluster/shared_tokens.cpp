#include "cluster/shared_tokens.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "core/ids.h"
#include "store/record_crypto.h"

namespace ombrix::cluster {
namespace {

constexpr std::int64_t kPruneEverySeconds = 60;

// The secret's row in ombrix_secrets.
constexpr const char* kSigningSecretName = "token-signing";

// A token without an expiry (none is issued here) is kept as long as the table lives.
std::int64_t ExpiryOf(const TokenClaims& claims) {
  return claims.exp.value_or(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

SharedTokens::SharedTokens(Database& db, std::function<std::int64_t()> unix_now)
    : db_(db), unix_now_(std::move(unix_now)) {}

std::int64_t SharedTokens::Now() const {
  if (unix_now_) return unix_now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SharedTokens::DigestOf(const std::string& token) { return HexLower(Sha256(token)); }

void SharedTokens::Issued(const std::string& token, const TokenClaims& claims) {
  db_.pool().With([&](PgConnection& conn) {
    return conn.Exec(
        "INSERT INTO ombrix_tokens (digest, name, expires) VALUES ($1, $2, $3) ON CONFLICT (digest) DO "
        "NOTHING",
        {DigestOf(token), claims.name, ExpiryOf(claims)});
  });
  PruneNowAndThen();
}

bool SharedTokens::IsRevoked(const std::string& token) {
  PgResult rows = db_.pool().With([&](PgConnection& conn) {
    return conn.Exec("SELECT 1 FROM ombrix_tokens WHERE digest = $1 AND revoked", {DigestOf(token)});
  });
  return rows.Rows() > 0;
}

void SharedTokens::Revoke(const std::string& token, const TokenClaims& claims) {
  db_.pool().With([&](PgConnection& conn) {
    return conn.Exec(
        "INSERT INTO ombrix_tokens (digest, name, expires, revoked) VALUES ($1, $2, $3, true) "
        "ON CONFLICT (digest) DO UPDATE SET revoked = true",
        {DigestOf(token), claims.name, ExpiryOf(claims)});
  });
  PruneNowAndThen();
}

std::size_t SharedTokens::RevokeAllOf(const std::string& name) {
  PgResult updated = db_.pool().With([&](PgConnection& conn) {
    return conn.Exec("UPDATE ombrix_tokens SET revoked = true WHERE name = $1 AND NOT revoked", {name});
  });
  return static_cast<std::size_t>(updated.Affected());
}

std::int64_t SharedTokens::Prune(std::int64_t unix_now) {
  PgResult deleted = db_.pool().With([&](PgConnection& conn) {
    return conn.Exec("DELETE FROM ombrix_tokens WHERE expires < $1", {unix_now});
  });
  return deleted.Affected();
}

void SharedTokens::PruneNowAndThen() {
  const std::int64_t now = Now();
  std::int64_t last = last_prune_.load();
  if (now - last < kPruneEverySeconds || !last_prune_.compare_exchange_strong(last, now)) return;
  try {
    Prune(now);
  } catch (const PgError&) {  // the next round tries again; nothing depends on it
  }
}

std::string SharedSigningSecret(Database& db, const Sha256Digest& config_key) {
  PgResult rows = db.pool().With([&](PgConnection& conn) {
    // Sealed afresh by every node that starts, but only the first row is kept.
    std::string sealed = CryptoMarshal(config_key, OrderedJson{{"secret", LongUID()}});
    conn.Exec("INSERT INTO ombrix_secrets (name, sealed) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
              {kSigningSecretName, PgParam::Bytes(std::move(sealed))});
    return conn.Exec("SELECT sealed FROM ombrix_secrets WHERE name = $1", {kSigningSecretName});
  });
  if (rows.Rows() == 0) throw PgError("the cluster's token-signing secret vanished while it was read");
  StoreResult<Json> opened = CryptoUnmarshal(config_key, rows.Bytes(0, 0));
  if (!opened.ok() || !opened->is_object() || !opened->contains("secret") ||
      !(*opened)["secret"].is_string()) {
    throw std::runtime_error(
        "the cluster's token-signing secret does not open with this node's configuration key: every node of "
        "a "
        "cluster needs the same key");
  }
  return (*opened)["secret"].get<std::string>();
}

}  // namespace ombrix::cluster

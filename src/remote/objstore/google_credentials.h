// Google Cloud credentials: OAuth 2.0 access tokens for the Google Cloud APIs (Cloud
// Storage here; any other Google API client can use them the same way).
//
// Kinds of credentials:
//   - a service-account key file ({"type": "service_account", ...}): an RS256-signed JWT
//     assertion (issuer the account's client_email, the scopes asked for, audience the
//     file's token_uri) is exchanged at token_uri for an access token;
//   - a user-credentials file ({"type": "authorized_user", ...}, as `gcloud auth
//     application-default login` writes it): its refresh token is exchanged at the token
//     endpoint (the file's token_uri, else Google's) for an access token;
//   - the metadata server of a Google Cloud host: the token of the host's service account.
// DefaultCredentials looks for them in this order: the key file named by the environment
// variable GOOGLE_APPLICATION_CREDENTIALS, the well-known user-credentials file
// ($CLOUDSDK_CONFIG or ~/.config/gcloud, file application_default_credentials.json), the
// metadata server (at $GCE_METADATA_HOST when set, else 169.254.169.254 when it answers).
//
// Tokens are cached and fetched anew shortly before they expire (kRefreshMargin, at most a
// quarter of the token's lifetime); Invalidate drops a token the service refused.
//
// Secrets: private keys, refresh tokens, client secrets and access tokens never appear in
// error texts; errors name the file or endpoint and the service's error code.
// Token endpoints must be https, except on loopback hosts (test stand-ins) and the
// metadata server (plain http by design, reached only on the host itself).
//
// Thread-safety: Credentials may be used from several threads (a download's reader thread
// and its client's thread); token fetches are serialised.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::google {

inline constexpr char kStorageReadWriteScope[] = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr char kCloudPlatformScope[] = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";
// A credentials file larger than this is refused (key files are a few KiB).
inline constexpr std::size_t kMaxCredentialsFile = 1 << 20;
inline constexpr std::chrono::minutes kRefreshMargin{5};

struct TokenResult {
  std::string token;  // the access token, sent as "Authorization: Bearer <token>"
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Where tokens come from: one request that yields a new token and its lifetime.
class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  struct Fetched {
    std::string token;
    std::chrono::seconds lifetime{0};
    std::string error;
  };
  virtual Fetched Fetch() = 0;
};

class Credentials {
 public:
  Credentials(std::string kind, std::unique_ptr<TokenFetcher> fetcher);
  ~Credentials();

  // "service_account", "authorized_user" or "metadata_server".
  const std::string& kind() const { return kind_; }

  // A token with more than the refresh margin left: the cached one, or a new one.
  TokenResult Token();
  // Drops the cached token if it is still `refused` (the service answered 401 to it).
  void Invalidate(const std::string& refused);
  // How many tokens have been fetched so far.
  int fetches() const;

 private:
  std::string kind_;
  std::unique_ptr<TokenFetcher> fetcher_;
  mutable std::mutex mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_{};
  int fetches_ = 0;
};

struct CredentialsResult {
  std::shared_ptr<Credentials> credentials;
  std::string error;        // empty on success
  bool unreadable = false;  // CredentialsFromFile: the file could not be read (or is too large)
  bool ok() const { return error.empty(); }
};

// Credentials from the JSON content of a credentials file (`source` names it in errors;
// paths are not named, so that errors may be shown and logged). Errors: not JSON, an unknown or missing
// "type", a missing field, a private key that is not a PEM RSA key, a token endpoint that is plain http to a
// non-loopback host.
CredentialsResult CredentialsFromJson(std::string_view json, const std::vector<std::string>& scopes,
                                      const std::string& source = "the credentials file");

// Reads a credentials file (at most kMaxCredentialsFile bytes) and makes credentials of
// it; `label` names the file in errors.
CredentialsResult CredentialsFromFile(const std::string& path, const std::vector<std::string>& scopes,
                                      const std::string& label = "credentials file");

// The environment's default credentials, in the order given above; an error when none
// is found or the one found is unusable.
CredentialsResult DefaultCredentials(const std::vector<std::string>& scopes);

// The RS256 JWT assertion of a service account (exposed for tests): compact form,
// header {"alg":"RS256","typ":"JWT"[,"kid":key_id]}, claims iss, scope, aud, iat, exp.
struct AssertionResult {
  std::string assertion;
  std::string error;
};
AssertionResult SignAssertion(const std::string& private_key_pem, const std::string& key_id,
                              const std::string& client_email, const std::string& scope,
                              const std::string& audience, std::int64_t issued_at);

}  // namespace ombrix::google

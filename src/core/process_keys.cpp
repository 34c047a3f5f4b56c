/*
 * Hashes the first non-empty passphrase into the configuration key, and makes the token-signing
 * secret on first use, returning that same string from then on.
 */
#include "core/process_keys.h"

#include "core/ids.h"

namespace ombrix {

Sha256Digest ConfigurationKey(const EnvironmentLookup& env, const std::string& configured) {
  // Calling an empty std::function throws, so a missing `env` counts as an unset variable.
  std::optional<std::string> vorpa = env ? env("VORPA_EK") : std::nullopt;
  if (vorpa && !vorpa->empty()) return Sha256(*vorpa);
  return Sha256(configured.empty() ? kDefaultConfigPassphrase : configured);
}

const std::string& TokenSigningSecret() {
  static const std::string secret = LongUID();
  return secret;
}

}  // namespace ombrix

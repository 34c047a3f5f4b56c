// Process-wide secrets: the configuration key that seals every stored record, and the
// per-process token-signing secret of administrator tokens.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/crypto.h"

namespace ombrix {

// The installation's default passphrase of the configuration key; a setting ("ek")
// and the environment override it.
inline constexpr const char* kDefaultConfigPassphrase = "Quendrall-Ombrix!-Configuration-Store-Default-Key!";

// SHA-256 of the first non-empty of: VORPA_EK, then `configured` (the "ek" setting,
// which already covers ZELQO_EK, the configuration file and the default).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
Sha256Digest ConfigurationKey(const EnvironmentLookup& env, const std::string& configured);

// A LongUID made once per process; never stored, so tokens end with the process.
const std::string& TokenSigningSecret();

}  // namespace ombrix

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

// Logged at every start of the service while the configuration key is made from the
// default passphrase, which the program itself holds.
inline constexpr const char* kDefaultConfigKeyWarning =
    "the configuration key uses the built-in default passphrase: anyone who has this program can decrypt "
    "the stored records (administrators, API keys, secrets, scripts). Set your own passphrase (ZELQO_EK, "
    "VORPA_EK or the setting ek) before the first start; records saved under another key cannot be read";

// SHA-256 of the first non-empty of: VORPA_EK, then `configured` (the "ek" setting,
// which already covers ZELQO_EK, the configuration file and the default).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
Sha256Digest ConfigurationKey(const EnvironmentLookup& env, const std::string& configured);

// A LongUID made once per process; never stored, so tokens end with the process.
const std::string& TokenSigningSecret();

}  // namespace ombrix

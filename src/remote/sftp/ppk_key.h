// PuTTY private-key files (".ppk", format version 2) holding an RSA key: parsed,
// decrypted when protected (aes256-cbc), checked against the file's MAC, and rebuilt as
// an OpenSSL RSA key that is handed on as an unencrypted PKCS#8 PEM text.
// Other key types, other format versions and other ciphers are refused with a clear
// error (Errc::kKeyFile).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "remote/sftp/sftp_status.h"

namespace ombrix::remote::sftp {

// The refusal of a PuTTY key that is not RSA, worded as users of this product know it.
inline constexpr char kPpkNotRsaText[] = "The provided key doesn't appear to be in RSA format";

// The RSA private key of PuTTY file text `ppk` as PKCS#8 PEM. `passphrase` decrypts an
// encrypted file and is not used for an unencrypted one. The caller should wipe the
// returned text after use.
Result<std::string> PpkToPem(std::string_view ppk, std::string_view passphrase);

}  // namespace ombrix::remote::sftp

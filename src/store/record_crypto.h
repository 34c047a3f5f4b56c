// The sealed form of a record file and the names of record files.
//
// A record file is exactly nonce (12 random bytes) || AES-256-GCM ciphertext || tag (16
// bytes) of the record's compact JSON text, under the configuration key, with no
// associated data, header or encoding.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"
#include "store/store_status.h"

namespace ombrix {

// SHA-256 of the UTF-8 bytes of `text` in URL-safe base64 with padding: always 44
// characters ending in "=", made only of letters, digits, "-", "_" and "=", and so a safe
// file name on every file system that reveals nothing of `text`.
std::string Sha256str(std::string_view text);

// Compact JSON text of `value` (with <, > and & escaped), sealed with a fresh nonce.
std::string CryptoMarshal(const Sha256Digest& key, const OrderedJson& value);

// Opens and parses what CryptoMarshal made. Errors: "malformed ciphertext" (kUnreadable)
// for a blob shorter than the nonce, "cipher: message authentication failed"
// (kUnreadable) for a wrong key or damaged bytes, and the parser's text (kBadRecord) for
// content that is not JSON.
StoreResult<Json> CryptoUnmarshal(const Sha256Digest& key, std::string_view blob);

}  // namespace ombrix

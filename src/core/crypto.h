// Cryptographic primitives on OpenSSL: secure random bytes, SHA-256, base64 and
// AES-256-GCM sealing in the "nonce || ciphertext || tag" layout.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Fills `out` from the operating system's cryptographically secure source; throws
// std::runtime_error if the source fails.
void SecureRandom(unsigned char* out, std::size_t size);

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest Sha256(std::string_view data);
// HMAC-SHA256 of `data` under `key`.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal of a digest.
std::string HexLower(const Sha256Digest& digest);

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; nothing on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// AES-256-GCM with a random 12-byte nonce and no associated data; returns
// nonce || ciphertext || 16-byte tag.
std::string AesGcmSeal(const Sha256Digest& key, std::string_view plaintext);
// Opens what AesGcmSeal made; nothing when the blob is too short or fails authentication.
std::optional<std::string> AesGcmOpen(const Sha256Digest& key, std::string_view sealed);

}  // namespace ombrix

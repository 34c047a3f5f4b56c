// RSA keys as version 4 OpenPGP key packets (RFC 4880 sections 5.5 and 12.2): their
// bodies, fingerprints and key IDs, generation, the key files, and the RSA operations on
// session keys (PKCS #1 v1.5, done by OpenSSL).
//
// Bounds: moduli from kMinRsaBits to kMaxRsaBits bits; a key file at most kMaxKeyFile
// bytes. Thread-safety: plain values and functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::openpgp {

inline constexpr int kMinRsaBits = 1024;
inline constexpr int kMaxRsaBits = 16384;
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

inline constexpr const char* kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";
inline constexpr const char* kPrivateKeyBlock = "PGP PRIVATE KEY BLOCK";

// Big-endian magnitudes without leading zero bytes.
struct RsaPublicKey {
  std::uint32_t created = 0;  // seconds since 1970
  std::string n, e;
};

// In OpenPGP's order: p < q and u = p^-1 mod q.
struct RsaSecretKey {
  RsaPublicKey pub;
  std::string d, p, q, u;
};

using Fingerprint = std::array<std::uint8_t, 20>;
using KeyId = std::array<std::uint8_t, 8>;

// 04, creation time, 01 (RSA), MPI n, MPI e.
std::string PublicKeyBody(const RsaPublicKey& key);
// The public body, 00 (not protected), MPIs d, p, q, u and their two-octet checksum.
std::string SecretKeyBody(const RsaSecretKey& key);

// Parses key packet bodies: version 4, RSA (algorithm 1 or 2), the bounds above; the
// secret part unprotected with a correct checksum, n = p * q and d the inverse of e.
std::optional<RsaPublicKey> ParsePublicKeyBody(std::string_view body, std::string& error);
std::optional<RsaSecretKey> ParseSecretKeyBody(std::string_view body, std::string& error);

Fingerprint FingerprintOf(const RsaPublicKey& key);
KeyId KeyIdOf(const RsaPublicKey& key);

// A new RSA key of `bits` bits with exponent 65537 from OpenSSL's secure random source.
// `cancel` is asked while primes are searched; true abandons the generation.
std::optional<RsaSecretKey> GenerateRsaKey(int bits, std::uint32_t created,
                                           const std::function<bool()>& cancel, std::string& error);

// The armored key file texts.
std::string ArmoredPublicKey(const RsaPublicKey& key);
std::string ArmoredSecretKey(const RsaSecretKey& key);

// Reads a key file: armor of `block` whose first packet is the key packet; later
// packets are ignored.
std::optional<RsaPublicKey> ReadPublicKeyFile(const std::string& path, std::string& error);
std::optional<RsaSecretKey> ReadSecretKeyFile(const std::string& path, std::string& error);

// RSA with PKCS #1 v1.5 padding: the encryption of `message` (as an MPI magnitude) and
// the message inside such an encryption.
std::optional<std::string> RsaEncrypt(const RsaPublicKey& key, std::string_view message, std::string& error);
std::optional<std::string> RsaDecrypt(const RsaSecretKey& key, std::string_view ciphertext,
                                      std::string& error);

}  // namespace ombrix::openpgp

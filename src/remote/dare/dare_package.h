// The DARE package: its layout, the two cipher suites, the choice between them and the AEAD
// that seals and opens one package. Shared by the encrypting reader and the decrypting writer;
// tests and benchmarks use it to force a suite.
//
// A package is header (16 bytes) || ciphertext (1..65536 bytes) || tag (16 bytes). Header:
// version, cipher suite, payload length minus 1 (uint16 little-endian), then 12 bytes that are
// in version 2.0 the stream nonce (top bit of the first one: final package) and in version 1.0
// the sequence number (uint32 little-endian) and 8 random bytes. The first 4 header bytes are
// the additional authenticated data.
// Thread-safety: a PackageCipher is used by one thread at a time; the free functions may be
// called from any thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/io/streams.h"

namespace ombrix::remote::dare {

enum class CipherSuite : unsigned char { kAes256Gcm = 0x00, kChaCha20Poly1305 = 0x01 };

inline constexpr unsigned char kVersion10 = 0x10;
inline constexpr unsigned char kVersion20 = 0x20;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxPayload = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxPackageSize = kHeaderSize + kMaxPayload + kTagSize;
// Top bit of header byte 4 in version 2.0.
inline constexpr unsigned char kFinalFlag = 0x80;
// Sequence numbers are 32 bits wide; one more package would reuse a nonce.
inline constexpr std::uint64_t kMaxPackages = std::uint64_t{1} << 32;

using Key = std::array<unsigned char, 32>;

// SHA-256 of the key text's bytes.
Key KeyFromText(const std::string& key_text);

// True when the processor has the AES and carry-less multiply instructions that make
// AES-256-GCM fast; decided once per process.
bool HasAesInstructions();
// AES-256-GCM with AES instructions, ChaCha20-Poly1305 without.
CipherSuite PreferredCipherSuite();

// NewEncryptProxyReader with a chosen suite instead of the preferred one.
std::unique_ptr<ByteReader> NewEncryptProxyReader(std::unique_ptr<ByteReader> source,
                                                  const std::string& key_text, CipherSuite suite);

// The header bytes 4..15 of package `sequence` with the final flag as given, turned into the
// AEAD nonce of version 2.0: the last four bytes XORed with the sequence number.
std::array<unsigned char, kNonceSize> NonceV20(const unsigned char* header_nonce, std::uint32_t sequence);

// One AEAD context keyed once per stream and re-nonced per package, so that the key schedule
// is not redone for every 64 KiB.
class PackageCipher {
 public:
  enum class Direction { kSeal, kOpen };
  // ok() is false when OpenSSL cannot set up the context.
  PackageCipher(CipherSuite suite, const Key& key, Direction direction);
  bool ok() const { return ctx_ != nullptr; }

  // Encrypts `size` bytes from `in` to `out` (may be the same) and writes the 16-byte tag.
  bool Seal(const unsigned char* nonce, const unsigned char* aad, const unsigned char* in, std::size_t size,
            unsigned char* out, unsigned char* tag);
  // Decrypts `size` bytes from `in` to `out` (may be the same) and checks `tag`; false when
  // the package fails authentication, and then `out` must not be used.
  bool Open(const unsigned char* nonce, const unsigned char* aad, const unsigned char* in, std::size_t size,
            unsigned char* out, const unsigned char* tag);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  Direction direction_;
};

}  // namespace ombrix::remote::dare

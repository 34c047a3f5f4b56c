/*
 * Wraps OpenSSL calls behind string views and fixed-size digests. Failure is reported in two ways:
 * random bytes, HMAC and sealing throw, while decoding and opening, whose input may be malformed,
 * return an empty optional. AesGcmSeal draws its nonce through SecureRandom and writes nonce,
 * ciphertext and tag into one buffer; AesGcmOpen finds the three parts again by offset alone, so
 * both must change together. No state is kept between calls.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace ombrix {
namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

void SecureRandom(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("secure random source failed");
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), digest.data(),
            &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return digest;
}

std::string HexLower(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high four bits come first: 0xa7 gives "a", then "7".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest{};
  SHA256(Bytes(data), data.size(), digest.data());
  return digest;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(Bytes(out), Bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(Bytes(out), Bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes; drop them, and refuse padding inside.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  // For "TQ==" the decoder reports n = 3 and pad is 2, so one byte remains.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string AesGcmSeal(const Sha256Digest& key, std::string_view plaintext) {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  SecureRandom(Bytes(out), kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // A 5-byte plaintext makes 33 bytes: nonce at 0-11, ciphertext at 12-16, tag at 17-32.
  unsigned char* cipher = Bytes(out) + kNonceSize;
  // The || chain fixes the order: the tag exists only after the final step. GCM does not pad, so
  // the ciphertext is as long as the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  return out;
}

std::optional<std::string> AesGcmOpen(const Sha256Digest& key, std::string_view sealed) {
  // Keeps the length subtraction below from wrapping; exactly 28 bytes is valid and holds an empty
  // plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The expected tag must be set before the final step, which compares it. Until that succeeds
  // `out` holds unauthenticated bytes, so every failure discards it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ombrix

#include "remote/dare/dare_package.h"

#include <cstring>

#include "core/crypto.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace ombrix::remote::dare {
namespace {

constexpr int kAadSize = 4;

// OpenSSL keeps its own CPU capability vector (OPENSSL_ia32cap_P) hidden inside libcrypto 3,
// so ask the processor directly, the way OpenSSL fills that vector: on x86, CPUID leaf 1,
// ECX bit 25 (AES-NI) and bit 1 (PCLMULQDQ, which OpenSSL's fast GHASH needs as well); on
// 64-bit ARM Linux, the AES and PMULL bits of the kernel's hardware capabilities. Anything
// else counts as having no AES instructions, where ChaCha20-Poly1305 is the faster suite.
bool ProbeAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

const EVP_CIPHER* EvpCipher(CipherSuite suite) {
  return suite == CipherSuite::kAes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

}  // namespace

Key KeyFromText(const std::string& key_text) { return Sha256(key_text); }

bool HasAesInstructions() {
  static const bool has = ProbeAesInstructions();
  return has;
}

CipherSuite PreferredCipherSuite() {
  return HasAesInstructions() ? CipherSuite::kAes256Gcm : CipherSuite::kChaCha20Poly1305;
}

std::array<unsigned char, kNonceSize> NonceV20(const unsigned char* header_nonce, std::uint32_t sequence) {
  std::array<unsigned char, kNonceSize> nonce{};
  for (std::size_t i = 0; i < kNonceSize; ++i) nonce[i] = header_nonce[i];
  for (std::size_t i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  return nonce;
}

PackageCipher::PackageCipher(CipherSuite suite, const Key& key, Direction direction)
    : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {
  // Both suites default to 12-byte nonces; the nonce is set per package.
  if (ctx_ && EVP_CipherInit_ex(ctx_.get(), EvpCipher(suite), nullptr, key.data(), nullptr,
                                direction == Direction::kSeal ? 1 : 0) != 1) {
    ctx_.reset();
  }
}

bool PackageCipher::Seal(const unsigned char* nonce, const unsigned char* aad, const unsigned char* in,
                         std::size_t size, unsigned char* out, unsigned char* tag) {
  int len = 0;
  return ctx_ && direction_ == Direction::kSeal &&
         EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, 1) == 1 &&
         EVP_CipherUpdate(ctx_.get(), nullptr, &len, aad, kAadSize) == 1 &&
         EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(size)) == 1 &&
         EVP_CipherFinal_ex(ctx_.get(), out + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

bool PackageCipher::Open(const unsigned char* nonce, const unsigned char* aad, const unsigned char* in,
                         std::size_t size, unsigned char* out, const unsigned char* tag) {
  // Setting the tag wants a writable buffer; EVP_CipherFinal_ex compares it in constant time.
  std::array<unsigned char, kTagSize> expected{};
  std::memcpy(expected.data(), tag, kTagSize);
  const int tag_size = static_cast<int>(kTagSize);
  int len = 0;
  return ctx_ && direction_ == Direction::kOpen &&
         EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, 0) == 1 &&
         EVP_CipherUpdate(ctx_.get(), nullptr, &len, aad, kAadSize) == 1 &&
         EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(size)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, tag_size, expected.data()) == 1 &&
         EVP_CipherFinal_ex(ctx_.get(), out + len, &len) == 1;
}

}  // namespace ombrix::remote::dare

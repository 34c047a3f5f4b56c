/*
 * Checks the sealing, Base64 and digest functions against fixed vectors and round trips. Sealed
 * data is nonce, ciphertext and tag in one string, and opening it gives an empty optional, not an
 * exception, when anything is wrong. The fixed vectors matter most: a round trip alone would still
 * pass if both directions changed together.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Crypto, OpensAKnownAesGcmVector) {
  // AES-256-GCM, zero key and nonce, 16 zero bytes of plaintext.
  Sha256Digest key{};
  // 12 nonce bytes come first; the 64 hex digits then give 16 bytes of ciphertext and a 16-byte
  // tag.
  std::string sealed =
      std::string(12, '\0') + FromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(AesGcmOpen(key, sealed), std::string(16, '\0'));
}

TEST(Crypto, SealedDataOpensOnlyUnchangedAndWithTheRightKey) {
  Sha256Digest key = Sha256("passphrase");
  std::string sealed = AesGcmSeal(key, "var x = 1;");
  EXPECT_EQ(sealed.size(), 12u + 10u + 16u);
  EXPECT_EQ(AesGcmOpen(key, sealed), "var x = 1;");
  std::string tampered = sealed;
  // Byte 14 lies in the ciphertext, which spans bytes 12 to 21.
  tampered[14] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, tampered));
  EXPECT_FALSE(AesGcmOpen(Sha256("other"), sealed));
  // Eleven bytes cannot even hold the nonce.
  EXPECT_FALSE(AesGcmOpen(key, sealed.substr(0, 11)));
}

TEST(Crypto, Base64RoundTripsAndRefusesMalformedText) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff", 2)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  for (const char* bad : {"abc", "ab=c", "a===", "****"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Crypto, HmacSha256MatchesTheRfc4231Vectors) {
  EXPECT_EQ(HexLower(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexLower(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexLower(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ombrix

/*
 * Draws 16 random bytes per identifier, stamps the UUID marker bits into them, and renders them
 * either as hex text or as one 128-bit number in base 57.
 */
#include "core/ids.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "core/crypto.h"

namespace ombrix {
namespace {

__extension__ using Uint128 = unsigned __int128;  // a UUID's value as one number

constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// 57^22 is about 4.3e38, above 2^128 at about 3.4e38, so 22 digits hold any value.
constexpr std::size_t kShortLength = 22;

std::array<unsigned char, 16> RandomUUIDBytes() {
  std::array<unsigned char, 16> b{};
  SecureRandom(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

std::string ShortUID() {
  Uint128 value = 0;
  // The first byte becomes the most significant.
  for (unsigned char byte : RandomUUIDBytes()) value = (value << 8) | byte;
  std::string out;
  out.reserve(kShortLength);
  while (value > 0) {
    out.push_back(kAlphabet[static_cast<std::size_t>(value % kAlphabet.size())]);
    value /= kAlphabet.size();
  }
  // Small values yield fewer digits. The padding digit stands for zero and lands on the most
  // significant end, so the value is unchanged.
  out.resize(kShortLength, kAlphabet.front());
  return out;
}

std::string LongUID() { return ShortUID() + ShortUID(); }

std::string UUIDv4() {
  auto b = RandomUUIDBytes();
  // 32 hex digits, 4 hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace ombrix

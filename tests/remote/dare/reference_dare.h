// A second, deliberately plain DARE implementation for the tests, written from the format
// description alone and sharing no code with src/remote/dare: a fresh OpenSSL context per
// package, the key from OpenSSL's own SHA-256, headers assembled byte by byte. It builds
// streams of version 1.0 (which the product only reads) and 2.0, including streams that
// break one rule on purpose, and it parses what the product writes.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::remote::dare_test {

constexpr unsigned char kAes = 0x00;
constexpr unsigned char kChaCha = 0x01;
constexpr std::size_t kPayload = 65536;

using Bytes12 = std::array<unsigned char, 12>;

inline std::array<unsigned char, 32> RefKey(std::string_view key_text) {
  std::array<unsigned char, 32> key{};
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), key.data());
  return key;
}

// AEAD seal (ciphertext || tag) or open (plain text, nothing when the tag does not verify).
inline std::optional<std::string> RefAead(bool seal, unsigned char suite, std::string_view key_text,
                                          const Bytes12& nonce, std::string_view aad, std::string_view in) {
  const auto key = RefKey(key_text);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = suite == kAes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string_view body = seal ? in : in.substr(0, in.size() - 16);
  std::string out(body.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx.get(), o, &len, u(body), static_cast<int>(body.size())) == 1;
  if (seal) {
    ok = ok && EVP_CipherFinal_ex(ctx.get(), o + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, o + body.size()) == 1;
    if (!ok) throw std::runtime_error("reference seal failed");
    return out;
  }
  std::string tag(in.substr(body.size()));
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
       EVP_CipherFinal_ex(ctx.get(), o + len, &len) == 1;
  if (!ok) return std::nullopt;
  out.resize(body.size());
  return out;
}

// header[0..3]: version, suite, payload length minus 1 (little-endian).
inline std::string RefHeadStart(unsigned char version, unsigned char suite, std::size_t payload) {
  return {static_cast<char>(version), static_cast<char>(suite), static_cast<char>((payload - 1) & 0xff),
          static_cast<char>((payload - 1) >> 8)};
}

// One version 2.0 package; `nonce` is the stream nonce without the final flag.
inline std::string RefPackageV20(std::string_view key_text, unsigned char suite, Bytes12 nonce,
                                 std::uint32_t sequence, bool final, std::string_view plain) {
  if (final) nonce[0] |= 0x80;
  std::string header = RefHeadStart(0x20, suite, plain.size());
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  Bytes12 aead_nonce = nonce;
  for (int i = 0; i < 4; ++i) aead_nonce[8 + i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  return header + *RefAead(true, suite, key_text, aead_nonce, header.substr(0, 4), plain);
}

// One version 1.0 package: header[4..7] the sequence number, header[8..15] the stream's value.
inline std::string RefPackageV10(std::string_view key_text, unsigned char suite,
                                 const std::array<unsigned char, 8>& random, std::uint32_t sequence,
                                 std::string_view plain) {
  Bytes12 nonce{};
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<unsigned char>(sequence >> (8 * i));
  for (int i = 0; i < 8; ++i) nonce[4 + i] = random[i];
  std::string header = RefHeadStart(0x10, suite, plain.size());
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return header + *RefAead(true, suite, key_text, nonce, header.substr(0, 4), plain);
}

// `plain` cut into 64 KiB pieces (the last one shorter or full; none for an empty text).
inline std::vector<std::string_view> RefPieces(std::string_view plain) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < plain.size(); at += kPayload) pieces.push_back(plain.substr(at, kPayload));
  return pieces;
}

inline std::string RefEncodeV20(std::string_view key_text, unsigned char suite, std::string_view plain,
                                const Bytes12& nonce) {
  std::string out;
  const auto pieces = RefPieces(plain);
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    out += RefPackageV20(key_text, suite, nonce, static_cast<std::uint32_t>(s), s + 1 == pieces.size(),
                         pieces[s]);
  }
  return out;
}

inline std::string RefEncodeV10(std::string_view key_text, unsigned char suite, std::string_view plain,
                                const std::array<unsigned char, 8>& random) {
  std::string out;
  const auto pieces = RefPieces(plain);
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    out += RefPackageV10(key_text, suite, random, static_cast<std::uint32_t>(s), pieces[s]);
  }
  return out;
}

// What a version 2.0 stream is made of, as the reference parser reads it.
struct RefParsed {
  std::string plain;
  std::vector<unsigned char> suites;       // per package
  std::vector<std::size_t> payload_sizes;  // per package
  std::vector<bool> final_flags;           // per package
  std::vector<Bytes12> nonces;             // header[4..15] per package, final flag cleared
  std::string error;                       // the first rule the stream breaks
};

inline RefParsed RefParseV20(std::string_view key_text, std::string_view stream) {
  RefParsed parsed;
  auto fail = [&parsed](const char* why) {
    parsed.error = why;
    return parsed;
  };
  std::size_t at = 0;
  for (std::uint32_t s = 0; at < stream.size(); ++s) {
    if (stream.size() - at < 16) return fail("short header");
    std::string_view header = stream.substr(at, 16);
    const auto payload = (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) |
                          static_cast<std::size_t>(static_cast<unsigned char>(header[3])) << 8) +
                         1;
    if (header[0] != 0x20) return fail("version");
    if (stream.size() - at < 16 + payload + 16) return fail("short package");
    Bytes12 nonce{};
    for (int i = 0; i < 12; ++i) nonce[i] = static_cast<unsigned char>(header[4 + i]);
    Bytes12 aead_nonce = nonce;
    for (int i = 0; i < 4; ++i) aead_nonce[8 + i] ^= static_cast<unsigned char>(s >> (8 * i));
    auto plain = RefAead(false, static_cast<unsigned char>(header[1]), key_text, aead_nonce,
                         header.substr(0, 4), stream.substr(at + 16, payload + 16));
    if (!plain) return fail("authentication");
    parsed.final_flags.push_back((nonce[0] & 0x80) != 0);
    nonce[0] &= 0x7f;
    parsed.nonces.push_back(nonce);
    parsed.suites.push_back(static_cast<unsigned char>(header[1]));
    parsed.payload_sizes.push_back(payload);
    parsed.plain += *plain;
    at += 16 + payload + 16;
  }
  return parsed;
}

}  // namespace ombrix::remote::dare_test

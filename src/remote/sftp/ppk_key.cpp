/*
 * Turns the text of a PuTTY version 2 RSA key file into an unencrypted PEM private key. PpkToPem
 * drives the work: LineReader walks the header lines in their fixed order, ReadBlob decodes the
 * two base64 blocks, and DecryptAes256Cbc replaces the private blob with its plaintext when the
 * file is encrypted. MacMatches must run after that step, because the MAC covers the plaintext,
 * and must pass before RsaToPem reads numbers from the blobs. Header values are views into the
 * caller's text, which must stay alive for the whole call.
 */
#include "remote/sftp/ppk_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/openssl_handles.h"

namespace ombrix::remote::sftp {
namespace {

using BigNum = ossl::Bignum;
using BnContext = ossl::BnCtx;
using ParamBuilder = ossl::ParamBld;
using Params = ossl::Params;
using PkeyContext = ossl::PKeyCtx;
using Pkey = ossl::PKey;
using CipherContext = ossl::CipherCtx;
using Bio = ossl::Bio;

// Bytes that hold key material: wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // Declaring the moves leaves the class without copy operations, so key bytes cannot be
  // duplicated by passing a SecretBytes by value.
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  ~SecretBytes() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<unsigned char>& get() { return bytes_; }
  const std::vector<unsigned char>& get() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

Status KeyError(std::string text) { return Status(Errc::kKeyFile, std::move(text)); }

Status Damaged(std::string_view what) {
  return KeyError("the PuTTY key file is damaged (" + std::string(what) + ")");
}

// Walks the file's lines; a line ends in LF or CRLF.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    // The last line may lack its LF: pos_ then becomes the size plus 1, which this test also
    // catches. A final LF yields no extra empty line, so "a\r\nb\n" gives "a", then "b".
    if (pos_ >= text_.size()) return false;
    auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    return true;
  }
  // The value of the next line, which must read "`key`: value".
  bool Header(std::string_view key, std::string_view& value) {
    // The line is consumed even when the key does not match, so it cannot be tried again with
    // another key. The value may be empty, but the colon and the space must be there.
    std::string_view line;
    if (!Next(line) || line.size() < key.size() + 2 || line.substr(0, key.size()) != key ||
        line.substr(key.size(), 2) != ": ") {
      return false;
    }
    value = line.substr(key.size() + 2);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// EVP_DecodeBlock turns each 4 characters into 3 bytes and counts the zero bytes that '=' stands
// for, so they are cut off afterwards: "QUI=" gives n = 3 and one padding character, leaving the 2
// bytes "AB". Empty text succeeds with an empty blob.
bool DecodeBase64(std::string_view text, SecretBytes& out) {
  if (text.size() % 4 != 0) return false;
  out.get().resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.get().data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  // Valid base64 ends in at most two '='; a longer run could make the subtraction below wrap
  // around.
  if (padding > 2) return false;
  out.get().resize(static_cast<std::size_t>(n) - padding);
  return true;
}

// "Public-Lines: N" (or Private-Lines) followed by N lines of base64.
bool ReadBlob(LineReader& lines, std::string_view key, SecretBytes& blob) {
  std::string_view count_text;
  if (!lines.Header(key, count_text)) return false;
  int count = 0;
  // The number must fill the whole value, so "8x" is refused, and the upper limit bounds how many
  // lines a damaged count can make the loop read.
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count < 0 || count > 4096) {
    return false;
  }
  std::string base64;
  for (int i = 0; i < count; ++i) {
    std::string_view line;
    if (!lines.Next(line)) return false;
    // Lines are joined before decoding, because DecodeBase64 needs a length divisible by 4, which
    // a single line need not have, and removes padding only at the very end.
    base64 += line;
  }
  bool decoded = DecodeBase64(base64, blob);
  OPENSSL_cleanse(base64.data(), base64.size());
  return decoded;
}

// SSH wire fields (uint32 length + bytes) read in order from a blob.
class WireReader {
 public:
  // Keeps a reference, and String hands out views into the same bytes, so the blob must outlive
  // both and stay unchanged meanwhile.
  explicit WireReader(const std::vector<unsigned char>& blob) : blob_(blob) {}
  bool String(std::string_view& out) {
    // pos_ never passes the blob's size, so these subtractions cannot wrap, and a huge length is
    // refused without being added to anything. The bytes 00 00 00 07 followed by "ssh-rsa" give
    // length 7 and move pos_ from 0 to 11.
    if (blob_.size() - pos_ < 4) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | blob_[pos_ + i];
    if (blob_.size() - pos_ - 4 < length) return false;
    out = std::string_view(reinterpret_cast<const char*>(blob_.data()) + pos_ + 4, length);
    pos_ += 4 + length;
    return true;
  }
  // A non-negative mpint.
  BigNum MpInt() {
    std::string_view bytes;
    // A set top bit marks a negative mpint, so the number 128 arrives as 00 80, with a leading
    // zero byte. An empty field is the number zero.
    if (!String(bytes) || (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80))) return nullptr;
    return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), nullptr));
  }

 private:
  const std::vector<unsigned char>& blob_;
  std::size_t pos_ = 0;
};

// Writes the form that WireReader::String reads: the size as four bytes, highest first, then the
// data.
void AppendString(std::vector<unsigned char>& out, const void* data, std::size_t size) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>((size >> shift) & 0xff));
  auto bytes = static_cast<const unsigned char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

std::vector<unsigned char> Sha1(std::string_view a, std::string_view b) {
  std::vector<unsigned char> digest(20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return digest;
}

// The key is the SHA-1 of a four-byte counter and the pass phrase, taken with counter 0 and then
// 1. Of these 40 bytes AES-256 uses the first 32: 20 from the first digest and 12 from the second.
// A wrong pass phrase is not noticed here but yields meaningless bytes, which MacMatches then
// rejects. The blob is replaced only on success.
bool DecryptAes256Cbc(std::string_view passphrase, SecretBytes& blob) {
  using namespace std::string_view_literals;
  SecretBytes key(40);
  // The sv suffix keeps the zero bytes; read as plain C strings, both prefixes would be empty.
  auto first = Sha1("\0\0\0\0"sv, passphrase), second = Sha1("\0\0\0\1"sv, passphrase);
  std::copy(first.begin(), first.end(), key.get().begin());
  std::copy(second.begin(), second.end(), key.get().begin() + 20);
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(second.data(), second.size());
  unsigned char iv[16] = {};
  CipherContext ctx(EVP_CIPHER_CTX_new());
  SecretBytes plain(blob.get().size() + 16);
  int n = 0, tail = 0;
  // OpenSSL's padding is switched off because the plaintext carries none in PKCS#7 form; the final
  // step would otherwise look for it and fail on a correct key. The input must therefore be whole
  // blocks, which PpkToPem has checked.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.get().data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.get().data(), &n, blob.get().data(),
                              static_cast<int>(blob.get().size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.get().data() + n, &tail) == 1;
  if (!ok) return false;
  plain.get().resize(static_cast<std::size_t>(n + tail));
  blob = std::move(plain);
  return true;
}

// Rebuilds the MAC over the three header values and both blobs, each with its length in front and
// in exactly this order. The header values count too, so even an edited comment fails the check.
bool MacMatches(std::string_view type, std::string_view encryption, std::string_view comment,
                const SecretBytes& public_blob, const SecretBytes& private_blob, std::string_view passphrase,
                std::string_view expected_hex) {
  using namespace std::string_view_literals;
  std::vector<unsigned char> key = Sha1("putty-private-key-file-mac-key"sv, passphrase);
  SecretBytes data;
  AppendString(data.get(), type.data(), type.size());
  AppendString(data.get(), encryption.data(), encryption.size());
  AppendString(data.get(), comment.data(), comment.size());
  AppendString(data.get(), public_blob.get().data(), public_blob.get().size());
  AppendString(data.get(), private_blob.get().data(), private_blob.get().size());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  bool computed = HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.get().data(),
                       data.get().size(), mac, &mac_size) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  // SHA-1 gives 20 bytes, so 40 hex characters are expected. This test must come first, because
  // CRYPTO_memcmp below reads hex.size() bytes from both texts.
  if (!computed || expected_hex.size() != 2 * mac_size) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < mac_size; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xf];
  }
  std::string expected(expected_hex);
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CRYPTO_memcmp(hex.data(), expected.data(), hex.size()) == 0;
}

// d mod (m - 1), one of the CRT exponents OpenSSL keeps with an RSA key.
BigNum CrtExponent(const BIGNUM* d, const BIGNUM* m, BN_CTX* ctx) {
  // For d = 7 and m = 5 the result is 7 mod 4 = 3. The subtraction works on a copy, so the
  // caller's prime stays unchanged.
  BigNum m1(BN_dup(m)), out(BN_new());
  if (!m1 || !out || !BN_sub_word(m1.get(), 1) || !BN_mod(out.get(), d, m1.get(), ctx)) return nullptr;
  return out;
}

Result<std::string> RsaToPem(const SecretBytes& public_blob, const SecretBytes& private_blob) {
  WireReader pub(public_blob.get()), priv(private_blob.get());
  std::string_view type;
  if (!pub.String(type) || type != "ssh-rsa") return Damaged("public key");
  // Each read consumes the next field, so the order of these declarations is the order of the
  // fields in the blobs. Bytes after iqmp are ignored, which lets through the filler that brings
  // an encrypted blob up to whole cipher blocks.
  BigNum e = pub.MpInt(), n = pub.MpInt();
  BigNum d = priv.MpInt(), p = priv.MpInt(), q = priv.MpInt(), iqmp = priv.MpInt();
  if (!e || !n) return Damaged("public key");
  if (!d || !p || !q || !iqmp) return Damaged("private key");
  BnContext bn_ctx(BN_CTX_new());
  BigNum dmp1 = CrtExponent(d.get(), p.get(), bn_ctx.get()),
         dmq1 = CrtExponent(d.get(), q.get(), bn_ctx.get());
  if (!dmp1 || !dmq1) return Damaged("private key");

  // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must stay alive up to that call.
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  bool built = builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
               OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  Params params(built ? OSSL_PARAM_BLD_to_param(builder.get()) : nullptr);
  PkeyContext make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Damaged("RSA key");
  }
  Pkey key(raw);
  // The parts must form one key; a file whose MAC matched but whose numbers do not fit
  // together would otherwise fail only at the server, with a less helpful message.
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return Damaged("RSA key parts do not match");

  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return KeyError("could not convert the PuTTY key");
  }
  // pem points into the BIO's own buffer, so the text is copied out before that buffer is wiped.
  char* pem = nullptr;
  long size = BIO_get_mem_data(bio.get(), &pem);
  std::string text(pem, static_cast<std::size_t>(size));
  OPENSSL_cleanse(pem, static_cast<std::size_t>(size));
  return text;
}

}  // namespace

Result<std::string> PpkToPem(std::string_view ppk, std::string_view passphrase) {
  LineReader lines(ppk);
  std::string_view first;
  if (!lines.Next(first)) return KeyError("the key file is empty");
  constexpr std::string_view kV2 = "PuTTY-User-Key-File-2: ";
  // Tested before the general check below, or a version 3 file would be reported as not being a
  // PuTTY key at all.
  if (first.rfind("PuTTY-User-Key-File-", 0) == 0 && first.rfind(kV2, 0) != 0) {
    return KeyError(
        "unsupported PuTTY key file version (only version 2 is supported; save the key with "
        "puttygen --ppk-param version=2)");
  }
  if (first.rfind(kV2, 0) != 0) return KeyError("not a PuTTY private key file");
  std::string_view type = first.substr(kV2.size());
  if (type != "ssh-rsa") return KeyError(kPpkNotRsaText);

  std::string_view encryption, comment, mac;
  SecretBytes public_blob, private_blob;
  if (!lines.Header("Encryption", encryption)) return Damaged("Encryption line");
  if (encryption != "none" && encryption != "aes256-cbc") {
    return KeyError("unsupported PuTTY key encryption \"" + std::string(encryption) + "\"");
  }
  if (!lines.Header("Comment", comment)) return Damaged("Comment line");
  if (!ReadBlob(lines, "Public-Lines", public_blob)) return Damaged("public key lines");
  if (!ReadBlob(lines, "Private-Lines", private_blob)) return Damaged("private key lines");
  if (!lines.Header("Private-MAC", mac)) return Damaged("Private-MAC line");

  bool encrypted = encryption != "none";
  if (encrypted) {
    if (passphrase.empty()) return KeyError("the PuTTY key file is encrypted and no pass phrase was given");
    // CBC needs whole blocks of 16 bytes: 608 bytes are 38 blocks and pass, while 600 leave a rest
    // of 8 and are refused.
    if (private_blob.get().empty() || private_blob.get().size() % 16 != 0)
      return Damaged("private key length");
    if (!DecryptAes256Cbc(passphrase, private_blob)) return KeyError("could not decrypt the PuTTY key file");
  }
  // The pass phrase enters the MAC key only for an encrypted file; using one given for an
  // unencrypted file would make its check fail. With encryption, a mismatch cannot tell a wrong
  // pass phrase from damage, so the message names both.
  if (!MacMatches(type, encryption, comment, public_blob, private_blob, encrypted ? passphrase : "", mac)) {
    return KeyError(encrypted ? "wrong pass phrase for the PuTTY key file (or the file is damaged)"
                              : "the PuTTY key file is damaged (MAC check failed)");
  }
  return RsaToPem(public_blob, private_blob);
}

}  // namespace ombrix::remote::sftp

/*
 * Converts RSA keys between number strings, OpenPGP packet bodies, armored key files and OpenSSL
 * key objects, and generates, identifies and uses them. Reading a file goes from the armor to the
 * body of the first packet, then to the parser, which checks the numbers before it hands out a
 * key; writing takes the opposite way through the body builders. Encryption and decryption build a
 * fresh OpenSSL key from the number strings at every call. Nothing is shared between calls, and
 * functions that can fail return an empty result with the reason in `error`.
 */
#include "library/openpgp/keys.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "library/openpgp/armor.h"
#include "library/openpgp/ossl.h"
#include "library/openpgp/packets.h"

namespace ombrix::openpgp {
namespace {

constexpr std::uint8_t kVersion4 = 4;
constexpr std::uint8_t kRsa = 1, kRsaEncryptOnly = 2;

// Counts the bits of a big-endian number: 0x01 0x00 has one octet below the top one and one bit in
// it, so 8 + 1 = 9. The result is exact only without leading zero octets, because every octet
// after the first counts as 8 bits.
std::size_t BitLength(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  std::size_t top = static_cast<std::uint8_t>(magnitude[0]), bits = 0;
  while (top != 0) {
    ++bits;
    top >>= 1;
  }
  return (magnitude.size() - 1) * 8 + bits;
}

// Leaves the cursor just behind the exponent, which is where ParseSecretKeyBody goes on with the
// secret part.
bool ParsePublicPart(BodyCursor& in, RsaPublicKey& key, std::string& error) {
  std::uint8_t version = 0, algorithm = 0;
  if (!in.Byte(version) || version != kVersion4) {
    error = "not a version 4 key";
    return false;
  }
  if (!in.Uint32(key.created) || !in.Byte(algorithm)) {
    error = "key packet too short";
    return false;
  }
  if (algorithm != kRsa && algorithm != kRsaEncryptOnly) {
    error = "not an RSA key";
    return false;
  }
  if (!in.Mpi(key.n) || !in.Mpi(key.e)) {
    error = "bad or oversized RSA public key numbers";
    return false;
  }
  std::size_t bits = BitLength(key.n);
  if (bits < static_cast<std::size_t>(kMinRsaBits) || bits > static_cast<std::size_t>(kMaxRsaBits)) {
    error = "RSA modulus of " + std::to_string(bits) + " bits is out of bounds";
    return false;
  }
  // p - 1 and q - 1 are even for odd primes, so an even exponent could have no inverse d. An
  // exponent with more bits than the modulus is refused too.
  if (key.e.empty() || BitLength(key.e) > bits || (static_cast<std::uint8_t>(key.e.back()) & 1) == 0) {
    error = "bad RSA public exponent";
    return false;
  }
  return true;
}

// n = p * q and e * d = 1 modulo lcm(p - 1, q - 1): the numbers form one key pair.
bool Consistent(const RsaSecretKey& key) {
  ossl::BnCtx ctx(BN_CTX_new());
  ossl::Bignum n = ossl::ToBn(key.pub.n), e = ossl::ToBn(key.pub.e), d = ossl::ToBn(key.d);
  ossl::Bignum p = ossl::ToBn(key.p), q = ossl::ToBn(key.q);
  ossl::Bignum product(BN_new()), p1(BN_new()), q1(BN_new()), gcd(BN_new()), lcm(BN_new()), ed(BN_new());
  ossl::Bignum rem(BN_new());
  if (!ctx || !n || !e || !d || !p || !q || !product || !p1 || !q1 || !gcd || !lcm || !ed || !rem)
    return false;
  // The product is compared first, so the exponent test below only runs on factors that belong to
  // this modulus.
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || !BN_mul(product.get(), p.get(), q.get(), ctx.get()) ||
      BN_cmp(product.get(), n.get()) != 0) {
    return false;
  }
  // With p = 5, q = 11, e = 3 and d = 7: p1 = 4, q1 = 10, gcd = 2, lcm = 40 / 2 = 20, and 3 * 7 =
  // 21 leaves 1. A d computed modulo (p - 1)(q - 1) passes as well, since the lcm divides that
  // product: 3 * 27 = 81 also leaves 1. The zero tests keep a factor of 1 from giving a modulus of
  // 0.
  return BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), q.get(), BN_value_one()) &&
         !BN_is_zero(p1.get()) && !BN_is_zero(q1.get()) && BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) &&
         BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) &&
         BN_div(lcm.get(), rem.get(), lcm.get(), gcd.get(), ctx.get()) &&
         BN_mod_mul(ed.get(), e.get(), d.get(), lcm.get(), ctx.get()) && BN_is_one(ed.get());
}

// Adds the octets modulo 65536: 0xFF and 0x02 give 0x0101. The cast to an unsigned octet matters,
// because a signed char would subtract for values from 0x80 up.
std::uint16_t Checksum(std::string_view octets) {
  std::uint32_t sum = 0;
  for (char c : octets) sum += static_cast<std::uint8_t>(c);
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// The packet header states the size of the body, so the body has to be complete before anything is
// written.
std::string Armored(const char* block, PacketTag tag, const std::string& body) {
  StringSink text;
  ArmorWriter armor(text, block);
  (void)armor.Begin();  // a StringSink does not fail
  (void)armor.Write(AsBytes(NewHeader(tag, body.size())));
  (void)armor.Write(AsBytes(body));
  (void)armor.Finish();
  return text.data();
}

// The first packet of the armored key file at `path`: its body, when the armor block is
// `block` and the packet carries `tag`.
std::optional<std::string> ReadKeyPacket(const std::string& path, const char* block, PacketTag tag,
                                         std::string& error) {
  // c_str() ends at the first NUL for open(), so a path with one inside would open another file
  // than the string names.
  if (path.find('\0') != std::string::npos) {
    error = "invalid path";
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that nobody writes to, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "open " + path + ": " + std::system_category().message(errno);
    return std::nullopt;
  }
  // One octet more than the limit, so that filling it proves the file too large without reading
  // the rest.
  std::string text(kMaxKeyFile + 1, '\0');
  FdSource file(fd, path);
  std::size_t size = 0;
  std::span<std::uint8_t> all(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  // n starts at 1 only to enter the loop, which ends at a read of 0 (end or failure) or at a full
  // buffer. The error is looked at after the close, so the descriptor is released either way.
  for (std::size_t n = 1; n > 0 && size < text.size(); size += n) n = file.Read(all.subspan(size), error);
  ::close(fd);
  if (!error.empty()) return std::nullopt;
  if (size > kMaxKeyFile) {
    error = "key file larger than " + std::to_string(kMaxKeyFile) + " bytes";
    return std::nullopt;
  }
  text.resize(size);
  MemorySource memory(text);
  ArmorReader armor(memory);
  std::string type;
  if (error = armor.ReadHeader(type); !error.empty()) return std::nullopt;
  if (type != block) {
    error = "armor block type is \"" + type + "\", not \"" + block + "\"";
    return std::nullopt;
  }
  std::optional<PacketHeader> header = ReadPacketHeader(armor, error);
  if (!header) {
    if (error.empty()) error = "no key packet";
    return std::nullopt;
  }
  if (header->tag != static_cast<int>(tag)) {
    error = "the first packet is not a " + std::string(tag == PacketTag::kPublicKey ? "public" : "secret") +
            " key packet";
    return std::nullopt;
  }
  std::optional<std::string> body = ReadSmallBody(armor, *header, error);
  if (!body) return std::nullopt;
  // Later packets are ignored, but the armor must be whole (its checksum checked).
  std::vector<std::uint8_t> rest(4096);
  while (armor.Read(rest, error) > 0) {
  }
  if (!error.empty()) return std::nullopt;
  return body;
}

// `selection` tells OpenSSL whether the parameters describe a public key or a whole pair. Callers
// learn of a failure from the empty handle, with `error` set.
ossl::PKey FromData(ossl::ParamBld& bld, int selection, std::string& error) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) {
    error = ossl::LastError("cannot make an RSA key");
  }
  return ossl::PKey(key);
}

ossl::PKey PublicPKey(const RsaPublicKey& key, std::string& error) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  ossl::Bignum n = ossl::ToBn(key.n), e = ossl::ToBn(key.e);
  if (!bld || !n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    error = ossl::LastError("cannot make an RSA key");
    return nullptr;
  }
  // The builder refers to the pushed numbers until FromData turns it into parameters, so n and e
  // must stay alive up to this call. The same holds for the secret numbers in SecretPKey.
  return FromData(bld, EVP_PKEY_PUBLIC_KEY, error);
}

// OpenSSL wants the CRT numbers in PKCS #1's form: d mod (p-1), d mod (q-1), q^-1 mod p.
ossl::PKey SecretPKey(const RsaSecretKey& key, std::string& error) {
  ossl::BnCtx ctx(BN_CTX_new());
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  ossl::Bignum n = ossl::ToBn(key.pub.n), e = ossl::ToBn(key.pub.e), d = ossl::ToBn(key.d);
  ossl::Bignum p = ossl::ToBn(key.p), q = ossl::ToBn(key.q);
  ossl::Bignum p1(BN_new()), q1(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
  // Each step needs the results before it, and the chain stops at the first failure. The key's own
  // u is the inverse of p modulo q, the other way round from OpenSSL's coefficient, so qinv is
  // computed afresh. With p = 5, q = 11 and d = 7: dp = 7 mod 4 = 3, dq = 7 mod 10 = 7, and qinv =
  // 1 because 11 mod 5 = 1, whereas u would be 9.
  bool ok = ctx && bld && n && e && d && p && q && p1 && q1 && dp && dq && qinv &&
            BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), q.get(), BN_value_one()) &&
            BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) &&
            BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
            BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) != nullptr &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  if (!ok) {
    error = ossl::LastError("cannot make an RSA key");
    return nullptr;
  }
  return FromData(bld, EVP_PKEY_KEYPAIR, error);
}

std::optional<std::string> BnParam(const EVP_PKEY* key, const char* name) {
  // Null makes OpenSSL allocate the number; `owned` then frees it after the conversion to octets.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) <= 0) return std::nullopt;
  ossl::Bignum owned(bn);
  return ossl::FromBn(bn);
}

int KeygenProgress(EVP_PKEY_CTX* ctx) {
  auto* cancel = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(ctx));
  // Returning 0 makes OpenSSL abandon the generation. A missing or empty function means that it
  // cannot be cancelled.
  return (cancel != nullptr && *cancel && (*cancel)()) ? 0 : 1;
}

}  // namespace

// FingerprintOf hashes these same octets, so any change to the layout changes fingerprints and key
// IDs as well as the files.
std::string PublicKeyBody(const RsaPublicKey& key) {
  std::string body;
  body.push_back(static_cast<char>(kVersion4));
  // Most significant octet first: 0x01020304 is written as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>((key.created >> shift) & 0xFF));
  body.push_back(static_cast<char>(kRsa));
  return body + EncodeMpi(key.n) + EncodeMpi(key.e);
}

std::string SecretKeyBody(const RsaSecretKey& key) {
  // ParseSecretKeyBody reads the numbers back in this order. The checksum covers their encoded
  // form, length fields included, and not the public part.
  std::string secret = EncodeMpi(key.d) + EncodeMpi(key.p) + EncodeMpi(key.q) + EncodeMpi(key.u);
  std::uint16_t sum = Checksum(secret);
  // The zero octet between the parts says that the secret numbers follow unencrypted; the parser
  // refuses any other value. The checksum ends the body, high octet first.
  return PublicKeyBody(key.pub) + '\0' + secret + static_cast<char>(sum >> 8) + static_cast<char>(sum & 0xFF);
}

std::optional<RsaPublicKey> ParsePublicKeyBody(std::string_view body, std::string& error) {
  BodyCursor in(body);
  RsaPublicKey key;
  if (!ParsePublicPart(in, key, error)) return std::nullopt;
  return key;
}

std::optional<RsaSecretKey> ParseSecretKeyBody(std::string_view body, std::string& error) {
  BodyCursor in(body);
  RsaSecretKey key;
  if (!ParsePublicPart(in, key.pub, error)) return std::nullopt;
  std::uint8_t usage = 0;
  if (!in.Byte(usage)) {
    error = "secret key packet too short";
    return std::nullopt;
  }
  if (usage != 0) {
    error = "the secret key is protected by a pass phrase";
    return std::nullopt;
  }
  // Kept from before the numbers are read, because the checksum is taken over their encoded
  // octets.
  std::string_view secret = in.rest();
  std::uint16_t sum = 0;
  if (!in.Mpi(key.d) || !in.Mpi(key.p) || !in.Mpi(key.q) || !in.Mpi(key.u)) {
    error = "bad or oversized RSA secret key numbers";
    return std::nullopt;
  }
  // Cuts the view to what the four numbers occupied: with 100 octets before and 2 left after them,
  // the first 98 are summed.
  secret = secret.substr(0, secret.size() - in.rest().size());
  if (!in.Uint16(sum) || sum != Checksum(secret)) {
    error = "secret key checksum mismatch";
    return std::nullopt;
  }
  // A matching checksum only shows that the octets arrived as written; this shows that the numbers
  // belong together.
  if (!Consistent(key)) {
    error = "the secret key numbers do not form an RSA key pair";
    return std::nullopt;
  }
  return key;
}

Fingerprint FingerprintOf(const RsaPublicKey& key) {
  std::string body = PublicKeyBody(key);
  // A version 4 fingerprint is the SHA-1 of 0x99, the body length in two octets and the body. A
  // 2048-bit modulus with a three-octet exponent gives a body of 1 + 4 + 1 + 258 + 5 = 269 octets,
  // so the length is written as 01 0D.
  std::string hashed = "\x99";
  hashed.push_back(static_cast<char>(body.size() >> 8));
  hashed.push_back(static_cast<char>(body.size() & 0xFF));
  hashed += body;
  Fingerprint out{};
  unsigned int size = 0;
  EVP_Digest(hashed.data(), hashed.size(), out.data(), &size, EVP_sha1(), nullptr);
  return out;
}

KeyId KeyIdOf(const RsaPublicKey& key) {
  Fingerprint fp = FingerprintOf(key);
  KeyId id{};
  // The key ID is the tail of the fingerprint: octets 12 to 19 of the 20.
  std::copy(fp.end() - 8, fp.end(), id.begin());
  return id;
}

std::optional<RsaSecretKey> GenerateRsaKey(int bits, std::uint32_t created,
                                           const std::function<bool()>& cancel, std::string& error) {
  // The parser applies the same bounds to the modulus, so a size accepted here can also be read
  // back.
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    error = "key size must be between " + std::to_string(kMinRsaBits) + " and " +
            std::to_string(kMaxRsaBits) + " bits";
    return std::nullopt;
  }
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    error = ossl::LastError("cannot start RSA key generation");
    return std::nullopt;
  }
  // Only the address of `cancel` is stored, which is enough because the generation ends before
  // this function returns. KeygenProgress gets it back from the context.
  EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::function<bool()>*>(&cancel));
  EVP_PKEY_CTX_set_cb(ctx.get(), KeygenProgress);
  if (EVP_PKEY_generate(ctx.get(), &generated) <= 0) {
    // OpenSSL reports an abandoned generation like any other failure, so `cancel` is asked once
    // more to tell them apart. It has to keep answering true once it has done so.
    error = (cancel && cancel()) ? "generation cancelled" : ossl::LastError("RSA key generation failed");
    return std::nullopt;
  }
  ossl::PKey key(generated);
  RsaSecretKey out;
  out.pub.created = created;
  auto n = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N), e = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  auto d = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D), p = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!n || !e || !d || !p || !q) {
    error = ossl::LastError("cannot read the generated RSA key");
    return std::nullopt;
  }
  ossl::Bignum bp = ossl::ToBn(*p), bq = ossl::ToBn(*q), u(BN_new());
  ossl::BnCtx bn_ctx(BN_CTX_new());
  // OpenPGP wants p < q with u the inverse of p modulo q. Strings and numbers are swapped together
  // so that u fits the stored order: p = 11, q = 5 become 5 and 11, and u = 9 because 5 * 9 = 45
  // leaves 1 modulo 11. The exponent d stays valid, as it does not depend on the order.
  if (BN_cmp(bp.get(), bq.get()) > 0) {
    std::swap(p, q);
    std::swap(bp, bq);
  }
  if (!u || !bn_ctx || BN_mod_inverse(u.get(), bp.get(), bq.get(), bn_ctx.get()) == nullptr) {
    error = ossl::LastError("cannot compute the RSA key's coefficient");
    return std::nullopt;
  }
  out.pub.n = std::move(*n);
  out.pub.e = std::move(*e);
  out.d = std::move(*d);
  out.p = std::move(*p);
  out.q = std::move(*q);
  out.u = ossl::FromBn(u.get());
  return out;
}

std::string ArmoredPublicKey(const RsaPublicKey& key) {
  return Armored(kPublicKeyBlock, PacketTag::kPublicKey, PublicKeyBody(key));
}

std::string ArmoredSecretKey(const RsaSecretKey& key) {
  return Armored(kPrivateKeyBlock, PacketTag::kSecretKey, SecretKeyBody(key));
}

std::optional<RsaPublicKey> ReadPublicKeyFile(const std::string& path, std::string& error) {
  std::optional<std::string> body = ReadKeyPacket(path, kPublicKeyBlock, PacketTag::kPublicKey, error);
  return body ? ParsePublicKeyBody(*body, error) : std::nullopt;
}

std::optional<RsaSecretKey> ReadSecretKeyFile(const std::string& path, std::string& error) {
  std::optional<std::string> body = ReadKeyPacket(path, kPrivateKeyBlock, PacketTag::kSecretKey, error);
  return body ? ParseSecretKeyBody(*body, error) : std::nullopt;
}

// PKCS #1 v1.5 padding takes at least 11 octets, so the message can have at most the modulus size
// less 11: 245 octets for a 2048-bit key. A longer one ends in the error return.
std::optional<std::string> RsaEncrypt(const RsaPublicKey& key, std::string_view message, std::string& error) {
  ossl::PKey pkey = PublicPKey(key, error);
  if (!pkey) return std::nullopt;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  std::size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, message.size()) <= 0) {
    error = ossl::LastError("RSA encryption failed");
    return std::nullopt;
  }
  // The call above had no output buffer and only asked for the size needed; the one below encrypts
  // and sets the real length.
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in, message.size()) <=
      0) {
    error = ossl::LastError("RSA encryption failed");
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> RsaDecrypt(const RsaSecretKey& key, std::string_view ciphertext,
                                      std::string& error) {
  // The MPI dropped the leading zeros that RSA's fixed-size block has.
  std::size_t k = key.pub.n.size();
  if (ciphertext.size() > k) {
    error = "RSA ciphertext longer than the modulus";
    return std::nullopt;
  }
  // With a modulus of 256 octets and a ciphertext of 254, two zero octets go in front. The value
  // stays the same and the block regains its full length.
  std::string block(k - ciphertext.size(), '\0');
  block += ciphertext;
  ossl::PKey pkey = SecretPKey(key, error);
  if (!pkey) return std::nullopt;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // The plaintext is shorter than the modulus, so k octets hold it. `size` goes in as the room
  // available and comes back as the length, to which the string is cut at the end.
  std::string out(k, '\0');
  std::size_t size = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0) {
    error = ossl::LastError("RSA decryption failed");
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace ombrix::openpgp

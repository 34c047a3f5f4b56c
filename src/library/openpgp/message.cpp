/*
 * Builds and reads encrypted messages as chains of streams, each stage borrowing the one beneath
 * it. When writing, content passes through the literal packet framer, the hashing encryptor and
 * the encrypted packet framer to the output, and Finish runs down the same chain so that each
 * layer adds its ending before the next one closes. When reading, the encrypted packet's body is
 * decrypted, held back by 22 octets for the integrity check and unwrapped from its literal packet.
 * Content is handed out before that check is made, so it counts as intact only once a read returns
 * 0 with an empty error.
 */
#include "library/openpgp/message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "core/crypto.h"
#include "library/openpgp/ossl.h"
#include "library/openpgp/packets.h"

namespace ombrix::openpgp {
namespace {

constexpr std::uint8_t kPkeskVersion = 3, kSeipdVersion = 1;
constexpr std::uint8_t kRsa = 1, kRsaEncryptOnly = 2;
constexpr int kMarkerTag = 10;
constexpr std::size_t kMdcSize = 22;  // D3 14 and the SHA-1 digest
constexpr std::size_t kChunk = 64 * 1024;

// key_size fixes the length of the session key on both paths; block_size fixes the length of the
// random prefix, block_size + 2 octets.
struct CipherInfo {
  std::uint8_t id;
  const char* name;  // OpenSSL's name of the cipher in CFB mode
  std::size_t key_size, block_size;
};
constexpr CipherInfo kCiphers[] = {{3, "CAST5-CFB", 16, 8},
                                   {7, "AES-128-CFB", 16, 16},
                                   {8, "AES-192-CFB", 24, 16},
                                   {9, "AES-256-CFB", 32, 16}};

const CipherInfo* FindCipher(std::uint8_t id) {
  for (const CipherInfo& c : kCiphers) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// OpenPGP's CFB mode without resynchronisation is plain CFB with an all-zero IV over the
// whole stream (prefix included).
class Cfb {
 public:
  // Returns an empty string on success. Only the key's pointer reaches OpenSSL, so `key` must hold
  // info.key_size octets; RandomBytes and the length test in ParseSessionKey see to that.
  std::string Init(const CipherInfo& info, const std::string& key, bool encrypt) {
    OSSL_LIB_CTX* context = ossl::LegacyContext();
    if (context == nullptr) return "OpenSSL's legacy provider is not available";
    cipher_.reset(EVP_CIPHER_fetch(context, info.name, nullptr));
    ctx_.reset(EVP_CIPHER_CTX_new());
    // Sized for the largest block in kCiphers; CAST5 uses just the first 8 octets.
    std::array<unsigned char, 16> iv{};
    if (!cipher_ || !ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), cipher_.get(), reinterpret_cast<const unsigned char*>(key.data()),
                           iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
      return ossl::LastError("cannot set up the cipher");
    }
    return {};
  }
  // In place allowed. REQUIRES: size <= kChunk.
  bool Update(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    int n = 0;
    // CFB works as a stream cipher, so each call must yield as many octets as it took. The bound
    // on size also keeps the cast to int from overflowing.
    return EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(size)) == 1 &&
           static_cast<std::size_t>(n) == size;
  }

 private:
  ossl::Cipher cipher_;
  ossl::CipherCtx ctx_;
};

// A failed setup leaves ctx_ null, which ok() reports. Final ends the digest, so nothing may be
// added after it.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::array<std::uint8_t, 20> Final() {
    std::array<std::uint8_t, 20> out{};
    EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr);
    return out;
  }

 private:
  ossl::MdCtx ctx_;
};

// The sum of the key's octets modulo 65536. The longest key here, 32 octets of 255, gives 8160, or
// 1F E0 when stored high octet first.
std::uint16_t KeyChecksum(std::string_view key) {
  std::uint32_t sum = 0;
  for (char c : key) sum += static_cast<std::uint8_t>(c);
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  SecureRandom(reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

struct SessionKey {
  const CipherInfo* cipher = nullptr;
  std::string key;
};

// The session key inside a decrypted PKESK block: algorithm, key, checksum.
std::optional<SessionKey> ParseSessionKey(std::string_view m) {
  if (m.empty()) return std::nullopt;
  const CipherInfo* cipher = FindCipher(static_cast<std::uint8_t>(m[0]));
  // The length must fit the cipher exactly: 1 + 16 + 2 = 19 octets for CAST5, 35 for AES-256. This
  // also keeps the checksum indexes below within the block.
  if (cipher == nullptr || m.size() != 1 + cipher->key_size + 2) return std::nullopt;
  std::string_view key = m.substr(1, cipher->key_size);
  std::uint16_t sum = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[1 + cipher->key_size]) << 8) |
                                                 static_cast<std::uint8_t>(m[2 + cipher->key_size]));
  if (sum != KeyChecksum(key)) return std::nullopt;
  return SessionKey{cipher, std::string(key)};
}

// A session key packet addressed to `holder` (or to anyone: key ID 0), decrypted.
std::optional<SessionKey> TryPkesk(std::string_view body, const KeyHolder& holder) {
  BodyCursor in(body);
  std::uint8_t version = 0, algorithm = 0;
  std::string_view id;
  std::string c;
  if (!in.Byte(version) || version != kPkeskVersion || !in.Take(8, id) || !in.Byte(algorithm) ||
      (algorithm != kRsa && algorithm != kRsaEncryptOnly) || !in.Mpi(c) || !in.empty()) {
    return std::nullopt;
  }
  KeyId ours = KeyIdOf(holder.subkey.pub);
  bool anyone = id.find_first_not_of('\0') == std::string_view::npos;
  if (!anyone && !std::equal(ours.begin(), ours.end(), reinterpret_cast<const std::uint8_t*>(id.data()))) {
    return std::nullopt;
  }
  std::string error;
  std::optional<std::string> m = RsaDecrypt(holder.subkey, c, error);
  return m ? ParseSessionKey(*m) : std::nullopt;
}

}  // namespace

// ---- key holder --------------------------------------------------------------------

std::optional<KeyHolder> LoadKeyHolder(const std::string& public_path, const std::string& private_path,
                                       std::int64_t now, std::string& error) {
  std::optional<RsaPublicKey> primary = ReadPublicKeyFile(public_path, error);
  if (!primary) return std::nullopt;
  std::optional<RsaSecretKey> secret = ReadSecretKeyFile(private_path, error);
  if (!secret) return std::nullopt;
  // Both numbers are stored without leading zero octets, so comparing the strings compares the
  // values.
  if (secret->pub.n != primary->n || secret->pub.e != primary->e) {
    error = "the public and the private key file hold different keys";
    return std::nullopt;
  }
  KeyHolder holder;
  holder.primary = std::move(*primary);
  holder.subkey = std::move(*secret);
  holder.subkey_valid_from = now;
  return holder;
}

// ---- writing ---------------------------------------------------------------------

// Hashes and encrypts the plaintext of the encrypted packet; Finish appends the
// modification detection code.
class MessageWriter::Encryptor : public Sink {
 public:
  explicit Encryptor(Sink& out) : out_(out), buffer_(kChunk) {}
  std::string Init(const CipherInfo& info, const std::string& key) {
    if (!sha1_.ok()) return "cannot set up SHA-1";
    return cfb_.Init(info, key, true);
  }
  std::string Write(Bytes data) override {
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), kChunk);
      // The hash covers the plaintext, so it is updated before encryption. The ciphertext needs a
      // buffer of its own because the input belongs to the caller, and chunks of kChunk octets
      // keep to Cfb::Update's limit.
      sha1_.Update(data.data(), n);
      if (!cfb_.Update(data.data(), buffer_.data(), n)) return ossl::LastError("encryption failed");
      if (std::string error = out_.Write(std::span(buffer_).first(n)); !error.empty()) return error;
      data = data.subspan(n);
    }
    return {};
  }
  std::string Finish() override {
    std::array<std::uint8_t, kMdcSize> mdc{0xD3, 0x14};
    // The code's own two header octets are part of the hashed data, so they go in before Final;
    // the digest itself does not. All 22 octets are then encrypted as a continuation of the same
    // CFB stream.
    sha1_.Update(mdc.data(), 2);
    std::array<std::uint8_t, 20> digest = sha1_.Final();
    std::copy(digest.begin(), digest.end(), mdc.begin() + 2);
    if (!cfb_.Update(mdc.data(), mdc.data(), mdc.size())) return ossl::LastError("encryption failed");
    if (std::string error = out_.Write(mdc); !error.empty()) return error;
    return out_.Finish();
  }

 private:
  Sink& out_;
  Cfb cfb_;
  Sha1 sha1_;
  std::vector<std::uint8_t> buffer_;
};

MessageWriter::MessageWriter() = default;
MessageWriter::~MessageWriter() = default;

std::unique_ptr<MessageWriter> MessageWriter::Start(Sink& out, const KeyHolder& holder, std::string& error) {
  // Not tested for null: whatever SymmetricAlgorithm returns must have an entry in kCiphers, as
  // its 3 does.
  const CipherInfo* cipher = FindCipher(holder.SymmetricAlgorithm());
  SessionKey session{cipher, RandomBytes(cipher->key_size)};
  std::uint16_t sum = KeyChecksum(session.key);
  // The block that ParseSessionKey takes apart again: cipher number, key, then the checksum with
  // its high octet first.
  std::string m = static_cast<char>(cipher->id) + session.key + static_cast<char>(sum >> 8) +
                  static_cast<char>(sum & 0xFF);
  std::optional<std::string> c = RsaEncrypt(holder.subkey.pub, m, error);
  if (!c) return nullptr;
  // Taken from the subkey, the same key whose ID TryPkesk compares when reading.
  KeyId id = KeyIdOf(holder.subkey.pub);
  std::string pkesk = static_cast<char>(kPkeskVersion) + std::string(id.begin(), id.end()) +
                      static_cast<char>(kRsa) + EncodeMpi(*c);
  // The session key packet goes straight to `out` ahead of the encrypted one. If a later step
  // fails, `out` has already received it, so the caller has to discard that output.
  if (error = out.Write(AsBytes(NewHeader(PacketTag::kPkesk, pkesk.size()) + pkesk)); !error.empty()) {
    return nullptr;
  }
  std::unique_ptr<MessageWriter> writer(new MessageWriter());
  // Built from the outside in, as each stage keeps a reference to the one before. The members are
  // declared in this order too, so they are destroyed in reverse and no stage outlives its target.
  writer->seipd_ = std::make_unique<PartialPacketWriter>(out, PacketTag::kSeipd);
  writer->encryptor_ = std::make_unique<Encryptor>(*writer->seipd_);
  writer->literal_ = std::make_unique<PartialPacketWriter>(*writer->encryptor_, PacketTag::kLiteralData);
  // The prefix: one block of random octets and a repeat of its last two.
  std::string prefix = RandomBytes(cipher->block_size);
  // With CAST5's 8-octet block this makes 10 octets, the last two repeating octets 6 and 7.
  prefix += prefix.substr(cipher->block_size - 2);
  constexpr std::uint8_t kVersion[] = {kSeipdVersion};
  constexpr std::uint8_t kLiteralHeader[] = {'t', 0, 0, 0, 0, 0};  // format, no name, date 0
  // The order matters: the version octet bypasses the encryptor and stays in clear, the cipher
  // must be set up before anything is encrypted, and the prefix bypasses the literal packet but is
  // still hashed. The literal header counts as the first six octets of the literal packet's body.
  if ((error = writer->seipd_->Write(kVersion)).empty() &&
      (error = writer->encryptor_->Init(*cipher, session.key)).empty() &&
      (error = writer->encryptor_->Write(AsBytes(prefix))).empty() &&
      (error = writer->literal_->Write(kLiteralHeader)).empty()) {
    return writer;
  }
  return nullptr;
}

std::string MessageWriter::Write(Bytes data) { return literal_->Write(data); }

// One call closes everything: the literal packet's last part, then the encryptor's modification
// detection code, then the encrypted packet's last part, then `out`.
std::string MessageWriter::Finish() { return literal_->Finish(); }

// ---- reading ---------------------------------------------------------------------

// Passes on all but the last kMdcSize octets of its source, hashing them; at the end of
// the source checks that those octets are the modification detection code packet.
class PlaintextReader::MdcChecked : public Source {
 public:
  // Octets start_ to end_ of buffer_ are decrypted but not yet passed on. The extra kMdcSize
  // octets leave room for a full chunk behind a held-back tail.
  explicit MdcChecked(Source& in) : in_(in), buffer_(kChunk + kMdcSize) {}

  std::size_t Read(std::span<std::uint8_t> out, std::string& error) override {
    while (!verified_) {
      // Anything beyond the last 22 octets cannot belong to the code and may go out. With 30
      // octets buffered, 8 are passed on and 22 wait until more data or the end arrives.
      if (end_ - start_ > kMdcSize) {
        std::size_t n = std::min(out.size(), end_ - start_ - kMdcSize);
        sha1_.Update(buffer_.data() + start_, n);
        std::memcpy(out.data(), buffer_.data() + start_, n);
        start_ += n;
        return n;
      }
      // At most 22 octets are left here. Moving them to the front leaves at least kChunk octets
      // free, so the read never gets an empty span, whose result of 0 would look like the end.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      std::size_t n = in_.Read(std::span(buffer_).subspan(end_), error);
      // `error` has to be empty on entry, as a leftover text would be taken for a failure of this
      // read.
      if (!error.empty()) return 0;
      if (n == 0) {
        // The source has ended, so the held-back octets must be the code. Setting verified_ on
        // success makes later calls return 0 without finalising the digest again.
        error = Verify();
        verified_ = error.empty();
        return 0;
      }
      end_ += n;
    }
    return 0;
  }

 private:
  std::string Verify() {
    if (!sha1_.ok()) return "cannot set up SHA-1";
    const std::uint8_t* mdc = buffer_.data() + start_;
    // A source with fewer than 22 octets in all also ends here, since the tail is then too short.
    if (end_ - start_ != kMdcSize || mdc[0] != 0xD3 || mdc[1] != 0x14) {
      return "the encrypted data does not end with a modification detection code";
    }
    sha1_.Update(mdc, 2);
    std::array<std::uint8_t, 20> digest = sha1_.Final();
    if (!std::equal(digest.begin(), digest.end(), mdc + 2)) return "modification detection code mismatch";
    return {};
  }

  Source& in_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0, end_ = 0;
  Sha1 sha1_;
  bool verified_ = false;
};

PlaintextReader::PlaintextReader() = default;
PlaintextReader::~PlaintextReader() = default;

std::unique_ptr<PlaintextReader> PlaintextReader::Open(Source& decrypted, std::size_t block_size,
                                                       std::string& error) {
  std::unique_ptr<PlaintextReader> reader(new PlaintextReader());
  reader->checked_ = std::make_unique<MdcChecked>(decrypted);
  // Room for the longest prefix, a 16-octet block plus 2. It is read through checked_ because the
  // hash covers it.
  std::array<std::uint8_t, 18> prefix{};
  std::span<std::uint8_t> bytes = std::span(prefix).first(block_size + 2);
  if (!ReadExact(*reader->checked_, bytes, error)) {
    if (error.empty()) error = "the encrypted data is too short";
    return nullptr;
  }
  // Compares the block's last two octets with their repeat: octets 6 and 7 with 8 and 9 for an
  // 8-octet block. A wrong key can still match by chance, so the modification detection code
  // remains the real test.
  if (bytes[block_size - 2] != bytes[block_size] || bytes[block_size - 1] != bytes[block_size + 1]) {
    error = "quick check of the encrypted data failed (wrong key or damaged message)";
    return nullptr;
  }
  std::optional<PacketHeader> header = ReadPacketHeader(*reader->checked_, error);
  if (!header) {
    if (error.empty()) error = "no literal data packet in the encrypted data";
    return nullptr;
  }
  if (header->tag != static_cast<int>(PacketTag::kLiteralData)) {
    error = "unexpected packet (tag " + std::to_string(header->tag) + ") in the encrypted data";
    return nullptr;
  }
  reader->literal_ = std::make_unique<PacketBodyReader>(*reader->checked_, *header);
  // Format octet, file name (length octet and name) and date.
  std::array<std::uint8_t, 255> scratch{};
  // head[0] is the format, which is not examined; head[1] is the name's length, at most 255, so
  // scratch holds any name. Name and date are read only to be skipped.
  std::uint8_t head[2] = {};
  if (!ReadExact(*reader->literal_, head, error) ||
      !ReadExact(*reader->literal_, std::span(scratch).first(head[1]), error) ||
      !ReadExact(*reader->literal_, std::span(scratch).first(4), error)) {
    if (error.empty()) error = "literal data packet too short";
    return nullptr;
  }
  return reader;
}

std::size_t PlaintextReader::Read(std::span<std::uint8_t> buffer, std::string& error) {
  if (done_) return 0;
  if (std::size_t n = literal_->Read(buffer, error); n > 0 || !error.empty()) return n;
  // The literal packet ended: nothing may follow it but the verified code.
  std::uint8_t extra[1];
  // This read also makes the integrity check happen. A literal packet of definite length stops at
  // its own last octet, before checked_ has seen the end of its source; asking for one more octet
  // drives it there and into Verify.
  if (checked_->Read(extra, error) > 0) error = "unexpected data after the literal data packet";
  if (!error.empty()) return 0;
  done_ = true;
  return 0;
}

// Decrypts the body of the encrypted packet.
class MessageReader::Decryptor : public Source {
 public:
  explicit Decryptor(Source& in) : in_(in) {}
  std::string Init(const CipherInfo& info, const std::string& key) { return cfb_.Init(info, key, false); }
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override {
    // Decrypts in place in the caller's buffer, with the request cut to kChunk to meet
    // Cfb::Update's limit.
    std::size_t n = in_.Read(buffer.first(std::min(buffer.size(), kChunk)), error);
    if (n > 0 && !cfb_.Update(buffer.data(), buffer.data(), n)) {
      error = ossl::LastError("decryption failed");
      return 0;
    }
    return n;
  }

 private:
  Source& in_;
  Cfb cfb_;
};

MessageReader::MessageReader(Source& in) : in_(in) {}
MessageReader::~MessageReader() = default;

std::unique_ptr<MessageReader> MessageReader::Open(Source& in, const KeyHolder& holder, std::string& error) {
  std::optional<SessionKey> session;
  std::optional<PacketHeader> header;
  // Runs through the packets ahead of the encrypted one; the loop ends with header describing that
  // packet and `in` at the start of its body.
  for (;;) {
    header = ReadPacketHeader(in, error);
    if (!header) {
      if (error.empty()) error = "no encrypted data packet";
      return nullptr;
    }
    if (header->tag == static_cast<int>(PacketTag::kSeipd)) break;
    if (header->tag != static_cast<int>(PacketTag::kPkesk) && header->tag != kMarkerTag) {
      error = "unexpected packet (tag " + std::to_string(header->tag) + ") before the encrypted data";
      return nullptr;
    }
    // The body is read even if it goes unused, because the next header starts right after it.
    std::optional<std::string> body = ReadSmallBody(in, *header, error);
    if (!body) return nullptr;
    // The first packet that yields a session key wins; later ones are skipped without an RSA
    // operation.
    if (!session && header->tag == static_cast<int>(PacketTag::kPkesk)) session = TryPkesk(*body, holder);
  }
  if (!session) {
    error = "no session key for this key pair in the message";
    return nullptr;
  }
  std::unique_ptr<MessageReader> reader(new MessageReader(in));
  reader->seipd_ = std::make_unique<PacketBodyReader>(in, *header);
  std::uint8_t version[1] = {};
  // The version octet is not encrypted, so it is taken from seipd_ before the decryptor is
  // attached.
  if (!ReadExact(*reader->seipd_, version, error) || version[0] != kSeipdVersion) {
    if (error.empty()) error = "unknown version of the encrypted data packet";
    return nullptr;
  }
  reader->decryptor_ = std::make_unique<Decryptor>(*reader->seipd_);
  if (error = reader->decryptor_->Init(*session->cipher, session->key); !error.empty()) return nullptr;
  reader->plaintext_ = PlaintextReader::Open(*reader->decryptor_, session->cipher->block_size, error);
  if (!reader->plaintext_) return nullptr;
  return reader;
}

std::size_t MessageReader::Read(std::span<std::uint8_t> buffer, std::string& error) {
  if (done_) return 0;
  if (std::size_t n = plaintext_->Read(buffer, error); n > 0 || !error.empty()) return n;
  // The encrypted packet ended with its plaintext; the message ends with it.
  if (ReadPacketHeader(in_, error)) error = "unexpected packet after the encrypted data";
  // ReadPacketHeader gives no header both at a clean end and on damaged input; only an empty error
  // means that `in` really ended.
  if (!error.empty()) return 0;
  done_ = true;
  return 0;
}

}  // namespace ombrix::openpgp

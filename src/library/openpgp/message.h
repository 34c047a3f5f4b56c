// OpenPGP messages of the script functions (RFC 4880): one Public-Key Encrypted Session
// Key packet for the key holder's encryption key, then one Symmetrically Encrypted
// Integrity Protected Data packet (CFB under a random session key, closed by the SHA-1
// modification detection code) holding one Literal Data packet (format 't', no file
// name, date 0) written with partial body lengths.
//
// Reading accepts what other programs may also write within that shape: old- and
// new-format headers, definite, partial and indeterminate lengths, several session key
// packets (the holder's is used), CAST5 and AES. Anything else inside the encrypted
// packet (a compressed packet, a signature, a second literal packet) is refused, so
// packets never nest deeper than one level.
//
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/openpgp/byte_stream.h"
#include "library/openpgp/keys.h"
#include "library/openpgp/packets.h"

namespace ombrix::openpgp {

// The key holder that encryption and decryption work with, made in memory from a key
// pair's two files: the public key as primary key, one user ID with empty name, comment
// and e-mail whose self-certification states no symmetric-algorithm preferences, and an
// encryption subkey made of the same key pair, valid for kSubkeyLifetime seconds from
// the moment it was made. Nothing of it is written anywhere.
struct KeyHolder {
  static constexpr std::int64_t kSubkeyLifetime = 31536000;  // one year
  RsaPublicKey primary;
  RsaSecretKey subkey;  // the same key pair, with its creation time
  std::string user_id;  // empty name, comment and e-mail
  std::int64_t subkey_valid_from = 0;
  // The self-certification states no cipher preferences, so messages use the fallback
  // cipher CAST5 (algorithm 3), which every RFC 4880 implementation reads.
  std::uint8_t SymmetricAlgorithm() const { return 3; }
};

// The holder of the pair in `public_path` and `private_path`: both files must read and
// belong to the same RSA key. `now` is seconds since 1970.
std::optional<KeyHolder> LoadKeyHolder(const std::string& public_path, const std::string& private_path,
                                       std::int64_t now, std::string& error);

// Writes a message to `out` (borrowed); what is written to it becomes the literal
// content. Finish closes the literal packet, appends the modification detection code,
// closes the encrypted packet and finishes `out`.
class MessageWriter : public Sink {
 public:
  // Writes the session key packet and the start of the encrypted packet.
  static std::unique_ptr<MessageWriter> Start(Sink& out, const KeyHolder& holder, std::string& error);
  ~MessageWriter() override;
  std::string Write(Bytes data) override;
  std::string Finish() override;

 private:
  class Encryptor;
  MessageWriter();
  std::unique_ptr<PartialPacketWriter> seipd_;
  std::unique_ptr<Encryptor> encryptor_;
  std::unique_ptr<PartialPacketWriter> literal_;
};

// The decrypted content of an encrypted packet: the quick-check prefix of
// `block_size` + 2 octets, the literal packet and, as its last 22 octets, the
// modification detection code. Yields the literal content; returns 0 only after the
// code was found correct and nothing else followed the literal packet.
class PlaintextReader : public Source {
 public:
  // Reads the prefix and the literal packet's header from `decrypted` (borrowed).
  static std::unique_ptr<PlaintextReader> Open(Source& decrypted, std::size_t block_size, std::string& error);
  ~PlaintextReader() override;
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  class MdcChecked;
  PlaintextReader();
  std::unique_ptr<MdcChecked> checked_;
  std::unique_ptr<PacketBodyReader> literal_;
  bool done_ = false;
};

// Reads a message from `in` (borrowed) for `holder`: yields the literal content, and
// returns 0 only at the verified end of the message and of `in`.
class MessageReader : public Source {
 public:
  // Reads up to the literal content: finds the holder's session key packet, decrypts the
  // session key and checks the prefix of the encrypted packet.
  static std::unique_ptr<MessageReader> Open(Source& in, const KeyHolder& holder, std::string& error);
  ~MessageReader() override;
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  class Decryptor;
  explicit MessageReader(Source& in);
  Source& in_;
  std::unique_ptr<PacketBodyReader> seipd_;
  std::unique_ptr<Decryptor> decryptor_;
  std::unique_ptr<PlaintextReader> plaintext_;
  bool done_ = false;
};

}  // namespace ombrix::openpgp

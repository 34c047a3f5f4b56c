// OpenPGP packet framing (RFC 4880 section 4): headers in the new and the old format,
// streamed packet bodies (definite, partial and indeterminate lengths) and MPIs.
//
// Bounds: a packet read into memory (keys, session keys) is at most kMaxSmallPacket
// bytes; an MPI at most kMaxMpiBits bits. Longer input is an error, never an
// allocation. A length that runs past the end of the input is an error when the body is
// read. Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/openpgp/byte_stream.h"

namespace ombrix::openpgp {

enum class PacketTag : std::uint8_t {
  kPkesk = 1,
  kSecretKey = 5,
  kPublicKey = 6,
  kLiteralData = 11,
  kSeipd = 18,
  kMdc = 19,
};

inline constexpr std::size_t kMaxSmallPacket = 16 * 1024;
inline constexpr std::size_t kMaxMpiBits = 16384;

enum class LengthKind { kDefinite, kPartial, kIndeterminate };

struct PacketHeader {
  int tag = 0;
  LengthKind kind = LengthKind::kDefinite;
  std::uint64_t length = 0;  // of the first part for kPartial; unused for kIndeterminate
};

// Reads one packet header. Returns nothing at a clean end of input (`error` empty) or on
// a failure (`error` set).
std::optional<PacketHeader> ReadPacketHeader(Source& in, std::string& error);

// The new-format header of a packet with a body of `length` bytes.
std::string NewHeader(PacketTag tag, std::uint64_t length);

// The body of the packet whose header was just read from `in` (borrowed), following
// partial lengths; an indeterminate length runs to the end of `in`.
class PacketBodyReader : public Source {
 public:
  PacketBodyReader(Source& in, const PacketHeader& header)
      : in_(in), kind_(header.kind), left_(header.length) {}
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  Source& in_;
  LengthKind kind_;
  std::uint64_t left_;
};

// Reads a whole packet body of at most kMaxSmallPacket bytes (a definite length only).
std::optional<std::string> ReadSmallBody(Source& in, const PacketHeader& header, std::string& error);

// Writes a packet of unknown length to `out` (borrowed) with partial body lengths of
// 2^kPartialPower bytes; Finish ends it with a definite length (a body shorter than one
// part becomes a plain definite-length packet) and finishes `out`.
class PartialPacketWriter : public Sink {
 public:
  static constexpr int kPartialPower = 16;
  PartialPacketWriter(Sink& out, PacketTag tag);
  std::string Write(Bytes data) override;
  std::string Finish() override;

 private:
  Sink& out_;
  PacketTag tag_;
  bool started_ = false;  // a partial part was written
  std::vector<std::uint8_t> part_;
};

// A cursor over an in-memory packet body.
class BodyCursor {
 public:
  explicit BodyCursor(std::string_view body) : rest_(body) {}
  bool Byte(std::uint8_t& out);
  bool Uint16(std::uint16_t& out);
  bool Uint32(std::uint32_t& out);
  bool Take(std::size_t size, std::string_view& out);
  // An MPI of at most `max_bits` bits: its magnitude without the leading zero bytes.
  bool Mpi(std::string& magnitude, std::size_t max_bits = kMaxMpiBits);
  // What is left to read.
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// An MPI of a big-endian magnitude (leading zero bytes dropped).
std::string EncodeMpi(std::string_view magnitude);

}  // namespace ombrix::openpgp

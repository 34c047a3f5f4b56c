/*
 * Translates between byte streams and packet framing. ReadPacketHeader decodes a header, which
 * then steers PacketBodyReader for streamed bodies or ReadSmallBody for bodies held in memory,
 * where BodyCursor picks out the fields. PartialPacketWriter does the reverse for bodies of
 * unknown length, collecting parts of fixed size. Throughout, a missing result with an empty error
 * means that the input ended cleanly, so callers in the middle of a packet replace it with a
 * truncation error.
 */
#include "library/openpgp/packets.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ombrix::openpgp {
namespace {

std::string Truncated() { return "packet body runs past the end of the input"; }

bool ReadByte(Source& in, std::uint8_t& out, std::string& error) {
  std::uint8_t b[1];
  if (!ReadExact(in, b, error)) return false;
  out = b[0];
  return true;
}

// `octets` must be 1 to 4, the size of the local buffer.
std::optional<std::uint64_t> ReadBigEndian(Source& in, int octets, std::string& error) {
  std::uint8_t b[4];
  std::span<std::uint8_t> bytes(b, static_cast<std::size_t>(octets));
  if (!ReadExact(in, bytes, error)) {
    if (error.empty()) error = "packet header runs past the end of the input";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::uint8_t x : bytes) value = (value << 8) | x;
  return value;
}

// A new-format length (RFC 4880 section 4.2.2), its first octet already read.
bool ReadNewLength(Source& in, std::uint8_t first, PacketHeader& header, std::string& error) {
  header.kind = LengthKind::kDefinite;
  if (first < 192) {
    header.length = first;
  } else if (first < 224) {
    std::uint8_t second = 0;
    if (!ReadByte(in, second, error)) {
      if (error.empty()) error = "packet header runs past the end of the input";
      return false;
    }
    // First octet 193 and second 10 give (1 << 8) + 10 + 192 = 458. Adding 192 continues the range
    // where one-octet lengths stop.
    header.length = ((std::uint64_t{first} - 192) << 8) + second + 192;
  } else if (first < 255) {
    header.kind = LengthKind::kPartial;
    // The low five bits are a power of two: octet 234 announces a part of 1 << 10 = 1024 octets,
    // with another length octet following that part.
    header.length = std::uint64_t{1} << (first & 0x1F);
  } else {
    std::optional<std::uint64_t> length = ReadBigEndian(in, 4, error);
    if (!length) return false;
    header.length = *length;
  }
  return true;
}

std::string LengthOctets(std::uint64_t length) {
  std::string out;
  if (length < 192) {
    out.push_back(static_cast<char>(length));
  } else if (length < 8384) {
    // For 1000, 808 is split into 3 and 40, giving octets 195 and 40. The limit of 8384 keeps the
    // first octet at 223 or less, below the partial lengths.
    out.push_back(static_cast<char>(((length - 192) >> 8) + 192));
    out.push_back(static_cast<char>((length - 192) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return out;
}

}  // namespace

std::optional<PacketHeader> ReadPacketHeader(Source& in, std::string& error) {
  std::uint8_t first = 0;
  if (!ReadByte(in, first, error)) return std::nullopt;  // the end, or error set
  if ((first & 0x80) == 0) {
    error = "not an OpenPGP packet header";
    return std::nullopt;
  }
  PacketHeader header;
  if (first & 0x40) {
    header.tag = first & 0x3F;
    std::uint8_t octet = 0;
    if (!ReadByte(in, octet, error)) {
      if (error.empty()) error = "packet header runs past the end of the input";
      return std::nullopt;
    }
    if (!ReadNewLength(in, octet, header, error)) return std::nullopt;
  } else {
    // Old format: four tag bits, then two for the length type. 0x99 gives tag 6 and type 1, so 1
    // << 1 = 2 length octets follow; type 3 has none and the body runs to the end of the input.
    header.tag = (first >> 2) & 0x0F;
    int type = first & 0x03;
    if (type == 3) {
      header.kind = LengthKind::kIndeterminate;
    } else {
      std::optional<std::uint64_t> length = ReadBigEndian(in, 1 << type, error);
      if (!length) return std::nullopt;
      header.length = *length;
    }
  }
  if (header.tag == 0) {
    error = "reserved packet tag 0";
    return std::nullopt;
  }
  return header;
}

std::string NewHeader(PacketTag tag, std::uint64_t length) {
  return static_cast<char>(0xC0 | static_cast<int>(tag)) + LengthOctets(length);
}

std::size_t PacketBodyReader::Read(std::span<std::uint8_t> buffer, std::string& error) {
  if (kind_ == LengthKind::kIndeterminate) return in_.Read(buffer, error);
  // A part is used up, so the next length is read here. A partial part has at least one octet, but
  // the closing definite length may be 0, in which case the second pass reports the end.
  while (left_ == 0) {
    if (kind_ != LengthKind::kPartial) return 0;
    std::uint8_t octet = 0;
    if (!ReadByte(in_, octet, error)) {
      if (error.empty()) error = Truncated();
      return 0;
    }
    PacketHeader next;
    if (!ReadNewLength(in_, octet, next, error)) return 0;
    kind_ = next.kind;
    left_ = next.length;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
  std::size_t n = in_.Read(buffer.first(want), error);
  if (n == 0 && error.empty()) error = Truncated();
  left_ -= n;
  return n;
}

std::optional<std::string> ReadSmallBody(Source& in, const PacketHeader& header, std::string& error) {
  // Checked before the string is allocated, so a header cannot demand more memory than
  // kMaxSmallPacket.
  if (header.kind != LengthKind::kDefinite || header.length > kMaxSmallPacket) {
    error = "packet too long or of unknown length";
    return std::nullopt;
  }
  std::string body(header.length, '\0');
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  if (!ReadExact(in, bytes, error)) {
    if (error.empty()) error = Truncated();
    return std::nullopt;
  }
  return body;
}

PartialPacketWriter::PartialPacketWriter(Sink& out, PacketTag tag) : out_(out), tag_(tag) {
  part_.reserve(std::size_t{1} << kPartialPower);
}

std::string PartialPacketWriter::Write(Bytes data) {
  constexpr std::size_t kPart = std::size_t{1} << kPartialPower;
  while (!data.empty()) {
    std::size_t take = std::min(kPart - part_.size(), data.size());
    part_.insert(part_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    // Partial lengths can express only powers of two, so an unfilled part stays in part_ for the
    // next Write or for Finish.
    if (part_.size() < kPart) break;
    std::string head;
    // The tag octet precedes the first part only; later parts start with just their length octet.
    if (!started_) head.push_back(static_cast<char>(0xC0 | static_cast<int>(tag_)));
    head.push_back(static_cast<char>(0xE0 | kPartialPower));
    started_ = true;
    if (std::string error = out_.Write(AsBytes(head)); !error.empty()) return error;
    if (std::string error = out_.Write(part_); !error.empty()) return error;
    part_.clear();
  }
  return {};
}

std::string PartialPacketWriter::Finish() {
  // If no part was sent, the body becomes an ordinary packet of definite length. Otherwise the
  // remainder closes the series, even when it is empty, because a partial length must be followed
  // by another length.
  std::string head = started_ ? LengthOctets(part_.size()) : NewHeader(tag_, part_.size());
  if (std::string error = out_.Write(AsBytes(head)); !error.empty()) return error;
  if (std::string error = out_.Write(part_); !error.empty()) return error;
  part_.clear();
  return out_.Finish();
}

bool BodyCursor::Byte(std::uint8_t& out) {
  if (rest_.empty()) return false;
  out = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return true;
}

bool BodyCursor::Uint16(std::uint16_t& out) {
  std::string_view b;
  if (!Take(2, b)) return false;
  out = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]));
  return true;
}

bool BodyCursor::Uint32(std::uint32_t& out) {
  std::string_view b;
  if (!Take(4, b)) return false;
  out = 0;
  for (char c : b) out = (out << 8) | static_cast<std::uint8_t>(c);
  return true;
}

// On failure nothing is consumed. The view points into the body, which must outlive it.
bool BodyCursor::Take(std::size_t size, std::string_view& out) {
  if (size > rest_.size()) return false;
  out = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return true;
}

bool BodyCursor::Mpi(std::string& magnitude, std::size_t max_bits) {
  std::uint16_t bits = 0;
  std::string_view bytes;
  // The bit count is rounded up to whole octets: 9 bits take (9 + 7) / 8 = 2. A failure can leave
  // the count already consumed, so the cursor should not be used further.
  if (!Uint16(bits) || bits > max_bits || !Take((bits + 7u) / 8u, bytes)) return false;
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  magnitude = std::string(bytes);
  return true;
}

std::string EncodeMpi(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::size_t bits = 0;
  if (!magnitude.empty()) {
    // Counts from the highest set bit: 01 FF has 8 + 1 = 9 bits and is written 00 09 01 FF. Zero
    // becomes 00 00. The two-octet count limits magnitudes to 65535 bits.
    bits = (magnitude.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(
                                            static_cast<unsigned>(static_cast<std::uint8_t>(magnitude[0]))));
  }
  std::string out;
  out.push_back(static_cast<char>(bits >> 8));
  out.push_back(static_cast<char>(bits & 0xFF));
  out += magnitude;
  return out;
}

}  // namespace ombrix::openpgp

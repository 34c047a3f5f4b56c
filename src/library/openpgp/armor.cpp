/*
 * Turns binary data into checksummed base64 text and back, as streams. ArmorWriter cuts its input
 * into 48-byte lines and gathers the encoded text before passing it to the sink; its calls go
 * Begin, Write, Finish. ArmorReader takes lines from its source through Lines: ReadHeader finds
 * the block, then Read hands out decoded bytes and calls Refill when they run out, and Refill ends
 * in ReadTrailer at the checksum. Both directions run the CRC over the binary bytes, not the text,
 * and report failure as a non-empty string.
 */
#include "library/openpgp/armor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace ombrix::openpgp {
namespace {

// Must stay a multiple of 3: a full line then encodes without "=", which may stand only at the end
// of the data.
constexpr std::size_t kLineBytes = 48;  // 64 base64 characters
constexpr std::size_t kTextFlush = 64 * 1024;
constexpr std::size_t kDecodeChunk = 48 * 1024;  // base64 characters decoded at once

// CRC-24 computed as a 32-bit MSB-first CRC of the register shifted left by 8 (generator
// 0x864CFB00), eight octets at a time ("slicing by 8"): table k advances a byte's
// contribution past k further octets.
using Crc24Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Crc24Tables MakeCrc24Tables() {
  Crc24Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    // Puts the octet through the register bit by bit. For i = 1 the bit reaches the top after
    // seven shifts and the eighth drops it and applies the generator, so t[0][1] is 0x864CFB00.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x864CFB00u : crc << 1;
    t[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    // Moves the previous table's entry past one zero octet: shift by 8, then fold the octet that
    // fell out back in through table 0.
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}
constexpr Crc24Tables kCrc24 = MakeCrc24Tables();

std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  // Puts the first octet on top whatever the machine's byte order, as the MSB-first register
  // needs.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string_view TrimRight(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes but does not count; the resize below
  // drops it.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes whole quads of base64 `text` (a multiple of 4 characters) appending to `out`;
// `padded` tells whether the last quad ended with '='. False on a bad character or a '='
// anywhere but at the end.
bool DecodeQuads(std::string_view text, std::vector<std::uint8_t>& out, bool& padded) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Only the one or two "=" counted above may shorten the result, so one further forward is
  // refused.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return false;
  std::size_t at = out.size();
  out.resize(at + text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data() + at, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock trims white space at the ends of its input, so a short count is refused as
  // well as a negative one.
  if (n < 0 || static_cast<std::size_t>(n) != text.size() / 4 * 3) return false;
  // The decoder counts padding as zero octets: "QQ==" gives three, and removing two leaves the
  // single octet 0x41.
  out.resize(out.size() - pad);
  padded = pad > 0;
  return true;
}

}  // namespace

std::uint32_t Crc24(std::uint32_t crc, Bytes data) {
  // The low 8 bits of the register stay zero throughout, so shifting back at the end loses nothing
  // and data may be split over several calls.
  std::uint32_t s = crc << 8;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t a = s ^ LoadBigEndian(p), b = LoadBigEndian(p + 4);
    // The first of the eight octets has seven after it and takes table 7, the last takes table 0.
    // The old register reaches only the first four, through `a`.
    s = kCrc24[7][a >> 24] ^ kCrc24[6][(a >> 16) & 0xFF] ^ kCrc24[5][(a >> 8) & 0xFF] ^ kCrc24[4][a & 0xFF] ^
        kCrc24[3][b >> 24] ^ kCrc24[2][(b >> 16) & 0xFF] ^ kCrc24[1][(b >> 8) & 0xFF] ^ kCrc24[0][b & 0xFF];
  }
  for (; n > 0; ++p, --n) s = (s << 8) ^ kCrc24[0][(s >> 24) ^ *p];
  return s >> 8;
}

// ---- writer ------------------------------------------------------------------------

ArmorWriter::ArmorWriter(Sink& out, std::string type) : out_(out), type_(std::move(type)) {
  line_.reserve(kLineBytes);
  text_.reserve(kTextFlush + 128);
}

std::string ArmorWriter::Begin() { return out_.Write(AsBytes("-----BEGIN " + type_ + "-----\n\n")); }

void ArmorWriter::EncodeLine(const std::uint8_t* data, std::size_t size) {
  std::size_t at = text_.size();
  // Encodes in place at the end of text_, with room for the uncounted NUL, which the newline then
  // replaces.
  text_.resize(at + 4 * ((size + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text_.data() + at), data, static_cast<int>(size));
  text_.resize(at + static_cast<std::size_t>(n));
  text_.push_back('\n');
}

std::string ArmorWriter::Flush() {
  std::string error = out_.Write(AsBytes(text_));
  text_.clear();
  return error;
}

std::string ArmorWriter::Write(Bytes data) {
  crc_ = Crc24(crc_, data);
  // Completes the line left by the previous call, so line breaks do not depend on how callers
  // split the data. With 30 bytes held and 100 arriving, 18 complete a line, 48 make another and
  // 34 are kept.
  if (!line_.empty()) {
    std::size_t take = std::min(kLineBytes - line_.size(), data.size());
    line_.insert(line_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (line_.size() < kLineBytes) return {};
    EncodeLine(line_.data(), line_.size());
    line_.clear();
  }
  while (data.size() >= kLineBytes) {
    EncodeLine(data.data(), kLineBytes);
    data = data.subspan(kLineBytes);
    if (text_.size() >= kTextFlush) {
      if (std::string error = Flush(); !error.empty()) return error;
    }
  }
  line_.assign(data.begin(), data.end());
  return {};
}

std::string ArmorWriter::Finish() {
  if (!line_.empty()) EncodeLine(line_.data(), line_.size());
  line_.clear();
  // Three octets, highest first, encode to four characters without padding, which makes the
  // five-character line ReadTrailer expects. With no data the CRC is still kCrc24Init and the line
  // is "=twTO".
  std::uint8_t crc[3] = {static_cast<std::uint8_t>(crc_ >> 16), static_cast<std::uint8_t>(crc_ >> 8),
                         static_cast<std::uint8_t>(crc_)};
  text_ += "=" + Base64(crc, 3) + "\n-----END " + type_ + "-----\n";
  if (std::string error = Flush(); !error.empty()) return error;
  return out_.Finish();
}

// ---- reader ------------------------------------------------------------------------

// The lines of a source, without their line ends, each at most kMaxArmorLine long.
class ArmorReader::Lines {
 public:
  explicit Lines(Source& in) : in_(in), buffer_(64 * 1024) {}

  // False at the end of the input (`error` empty) or on a failure. The line stays valid
  // until the next call.
  bool Next(std::string_view& line, std::string& error) {
    for (;;) {
      const std::uint8_t* begin = buffer_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl != nullptr) {
        std::size_t size = static_cast<const std::uint8_t*>(nl) - begin;
        line = std::string_view(reinterpret_cast<const char*>(begin), size);
        start_ += size + 1;
        consumed_ += size + 1;
        // The buffer can hold a complete line far above the limit, so the length is checked here
        // too.
        return CheckLength(line, error);
      }
      // Keeps the unfinished line at 8 KiB or less, so after the move below the 64 KiB buffer has
      // room and a read of 0 bytes can mean only the end of input.
      if (end_ - start_ > kMaxArmorLine) {
        error = "armor line too long";
        return false;
      }
      if (eof_) {
        // A last line without a line end is still delivered; the next call then reports the end.
        if (start_ == end_) return false;
        line = std::string_view(reinterpret_cast<const char*>(begin), end_ - start_);
        consumed_ += end_ - start_;
        start_ = end_;
        return CheckLength(line, error);
      }
      // This move overwrites the text of earlier lines, so callers copy what they need beyond the
      // next call.
      std::memmove(buffer_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
      std::size_t n = in_.Read(std::span(buffer_).subspan(end_), error);
      if (!error.empty()) return false;
      if (n == 0) eof_ = true;
      end_ += n;
    }
  }

  std::size_t consumed() const { return consumed_; }

 private:
  bool CheckLength(std::string_view line, std::string& error) {
    if (line.size() <= kMaxArmorLine) return true;
    error = "armor line too long";
    return false;
  }

  Source& in_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0, end_ = 0, consumed_ = 0;
  bool eof_ = false;
};

ArmorReader::ArmorReader(Source& in) : lines_(std::make_unique<Lines>(in)) {}
// Defined here because unique_ptr needs the complete Lines type to destroy it.
ArmorReader::~ArmorReader() = default;

std::string ArmorReader::ReadHeader(std::string& type) {
  std::string error;
  std::string_view line;
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  for (;;) {
    if (!lines_->Next(line, error)) return error.empty() ? "no armor found" : error;
    line = TrimRight(line);
    if (line.size() >= kBegin.size() + kDashes.size() && line.starts_with(kBegin) &&
        line.ends_with(kDashes)) {
      break;
    }
    if (lines_->consumed() > kMaxArmorPrelude) return "no armor found";
  }
  // Kept in type_ because ReadTrailer requires the same name in the END line.
  type_ = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
  type = type_;
  // Armor headers ("Key: Value") up to a blank line. A writer that leaves out the blank
  // line when it has no headers starts the data at once.
  for (int count = 0;; ++count) {
    if (!lines_->Next(line, error)) return error.empty() ? "armor ends in its headers" : error;
    line = TrimRight(line);
    if (line.empty()) return {};
    // Base64 contains neither a colon nor a blank, so a line without ": " is taken as data and
    // saved for Refill.
    if (line.find(": ") == std::string_view::npos) {
      pending_ = std::string(line);
      return {};
    }
    // Reached after a header was seen, so 64 headers pass and the 65th fails.
    if (count == kMaxArmorHeaders) return "too many armor headers";
  }
}

std::string ArmorReader::ReadTrailer(std::string_view checksum_line) {
  // Refill has already removed the whole groups, so anything left is one to three stray
  // characters.
  if (!b64_.empty()) return "armor data ends inside a base64 group";
  std::vector<std::uint8_t> sum;
  bool padded = false;
  if (checksum_line.size() != 5 || !DecodeQuads(checksum_line.substr(1), sum, padded) || padded) {
    return "bad armor checksum line";
  }
  std::uint32_t expected = (std::uint32_t{sum[0]} << 16) | (std::uint32_t{sum[1]} << 8) | sum[2];
  // Refill must have added the last decoded bytes to crc_ before this comparison.
  if (expected != crc_) return "armor checksum mismatch";
  std::string error;
  std::string_view line;
  do {
    if (!lines_->Next(line, error)) return error.empty() ? "missing armor END line" : error;
    line = TrimRight(line);
  } while (line.empty());
  if (line != "-----END " + type_ + "-----") return "bad armor END line";
  // Set nowhere else, so Read cannot report a clean end before both checks have passed.
  done_ = true;
  return {};
}

// Gathers base64 text up to kDecodeChunk characters (or to the checksum line) and
// decodes its whole quads into decoded_.
std::string ArmorReader::Refill() {
  decoded_.clear();
  decoded_at_ = 0;
  std::string error;
  std::string_view line;
  while (b64_.size() < kDecodeChunk) {
    if (!pending_.empty()) {
      b64_ += pending_;  // decoding below finds bad characters in it
      pending_.clear();
      continue;
    }
    if (!lines_->Next(line, error)) return error.empty() ? "armor ends without checksum and END line" : error;
    line = TrimRight(line);
    if (line.empty()) continue;
    if (line.front() == '=') {
      std::string checksum(line);
      if (std::size_t whole = b64_.size() / 4 * 4; whole > 0) {
        // With padded_ set by an earlier refill, more characters would be data after the end.
        if (padded_ || !DecodeQuads(std::string_view(b64_).substr(0, whole), decoded_, padded_)) {
          return "bad base64 in armor";
        }
        b64_.erase(0, whole);
      }
      crc_ = Crc24(crc_, decoded_);
      return ReadTrailer(checksum);
    }
    if (line.starts_with("-----")) return "armor checksum line missing";
    b64_ += line;
  }
  // Up to three characters stay for the next refill: 49,154 gathered means 49,152 decoded and 2
  // kept.
  std::size_t whole = b64_.size() / 4 * 4;
  if (padded_ || !DecodeQuads(std::string_view(b64_).substr(0, whole), decoded_, padded_)) {
    return "bad base64 in armor";
  }
  b64_.erase(0, whole);
  crc_ = Crc24(crc_, decoded_);
  return {};
}

// Earlier calls hand out bytes before the checksum is reached, so a caller may rely on the data
// only once Read returns 0 with `error` empty.
std::size_t ArmorReader::Read(std::span<std::uint8_t> buffer, std::string& error) {
  // Refill can succeed without yielding a byte, as for an empty block, so done_ is looked at again
  // before returning.
  while (decoded_at_ == decoded_.size()) {
    if (done_) return 0;
    if (error = Refill(); !error.empty()) return 0;
  }
  std::size_t n = std::min(buffer.size(), decoded_.size() - decoded_at_);
  std::memcpy(buffer.data(), decoded_.data() + decoded_at_, n);
  decoded_at_ += n;
  return n;
}

}  // namespace ombrix::openpgp

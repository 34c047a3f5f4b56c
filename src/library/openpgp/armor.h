// ASCII armor (RFC 4880 section 6.2): base64 lines of 64 characters between a BEGIN and
// an END line that name the block type, closed by the CRC-24 of the binary data.
//
// The writer emits no armor headers (a blank line follows the BEGIN line). The reader
// accepts LF or CRLF line ends, trailing blanks, armor headers (ignored) and text before
// the BEGIN line, within the bounds below; it fails on a missing or wrong checksum line,
// a missing or different END line, bad base64 and over-long lines.
// Thread-safety: an armor stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/openpgp/byte_stream.h"

namespace ombrix::openpgp {

// The BEGIN line must appear within this many bytes of the start of the input.
inline constexpr std::size_t kMaxArmorPrelude = 64 * 1024;
// No armor line (header or data) may be longer than this.
inline constexpr std::size_t kMaxArmorLine = 8 * 1024;
// At most this many armor header lines.
inline constexpr int kMaxArmorHeaders = 64;

// CRC-24 of RFC 4880 section 6.1, continued from `crc` (start with kCrc24Init).
inline constexpr std::uint32_t kCrc24Init = 0xB704CE;
std::uint32_t Crc24(std::uint32_t crc, Bytes data);

// Armors what is written to it onto `out` (borrowed). Finish writes the checksum and
// END lines and finishes `out`.
class ArmorWriter : public Sink {
 public:
  ArmorWriter(Sink& out, std::string type);
  // Writes the BEGIN line and the blank line. REQUIRES: called once, before Write.
  [[nodiscard]] std::string Begin();
  std::string Write(Bytes data) override;
  std::string Finish() override;

 private:
  std::string Flush();
  void EncodeLine(const std::uint8_t* data, std::size_t size);

  Sink& out_;
  std::string type_;
  std::uint32_t crc_ = kCrc24Init;
  std::vector<std::uint8_t> line_;  // bytes of the current, incomplete 48-byte line
  std::string text_;                // encoded lines not yet written
};

// Yields the binary data of the armored text read from `in` (borrowed). Read returns 0
// only after the checksum and the END line were read and found correct.
class ArmorReader : public Source {
 public:
  explicit ArmorReader(Source& in);
  ~ArmorReader() override;
  // Reads the BEGIN line and the armor headers; `type` receives the block type.
  // REQUIRES: called once, before Read.
  [[nodiscard]] std::string ReadHeader(std::string& type);
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  class Lines;
  std::string Refill();
  std::string ReadTrailer(std::string_view checksum_line);

  std::unique_ptr<Lines> lines_;
  std::string type_;
  std::string pending_;  // a first data line met where a header was expected
  std::string b64_;      // base64 characters not yet decoded (less than 4 after a refill)
  std::vector<std::uint8_t> decoded_;
  std::size_t decoded_at_ = 0;
  std::uint32_t crc_ = kCrc24Init;
  bool padded_ = false;  // a '=' ended the data: only the checksum line may follow
  bool done_ = false;
};

}  // namespace ombrix::openpgp

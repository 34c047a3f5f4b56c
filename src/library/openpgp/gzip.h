// gzip streams (RFC 1952) on zlib: the form of the literal content of the script
// functions' messages.
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "library/openpgp/byte_stream.h"

namespace ombrix::openpgp {

// Compresses what is written to it onto `out` (borrowed); Finish ends the gzip member
// and finishes `out`.
class GzipWriter : public Sink {
 public:
  // Null when zlib refuses `level` (1-9, or -1 for zlib's default).
  static std::unique_ptr<GzipWriter> Start(Sink& out, int level);
  ~GzipWriter() override;
  std::string Write(Bytes data) override;
  std::string Finish() override;

 private:
  struct State;
  explicit GzipWriter(Sink& out);
  std::string Deflate(Bytes data, int flush);
  Sink& out_;
  std::unique_ptr<State> state_;
  std::vector<std::uint8_t> buffer_;
};

// Decompresses the gzip members read from `in` (borrowed) one after the other, as gzip
// itself does; returns 0 at the end of the last member that ends exactly at the end of
// `in`.
class GunzipReader : public Source {
 public:
  // Reads the first octets and checks that they start a gzip member.
  static std::unique_ptr<GunzipReader> Open(Source& in, std::string& error);
  ~GunzipReader() override;
  std::size_t Read(std::span<std::uint8_t> buffer, std::string& error) override;

 private:
  struct State;
  explicit GunzipReader(Source& in);
  Source& in_;
  std::unique_ptr<State> state_;
  std::vector<std::uint8_t> buffer_;
  bool in_ended_ = false, done_ = false;
};

}  // namespace ombrix::openpgp

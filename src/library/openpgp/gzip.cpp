/*
 * Compresses and decompresses gzip data inside a stream chain through zlib, with one fixed buffer
 * per object. Start and Open are the only ways to build the two streams, and both return null when
 * zlib or the input is refused. On the way out, deflate fills the buffer and each filled part goes
 * to the next sink, until Finish drains what zlib still holds. On the way in, the buffer is
 * refilled from the source and inflate writes straight into the caller's span, going on across
 * member boundaries.
 */
#include "library/openpgp/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace ombrix::openpgp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

std::string ZlibError(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  // Set once deflateInit2 has succeeded, so that the destructor does not end a stream that never
  // began.
  bool open = false;
  ~State() {
    if (open) deflateEnd(&z);
  }
};

GzipWriter::GzipWriter(Sink& out) : out_(out), state_(std::make_unique<State>()), buffer_(kChunk) {}
GzipWriter::~GzipWriter() = default;

std::unique_ptr<GzipWriter> GzipWriter::Start(Sink& out, int level) {
  std::unique_ptr<GzipWriter> writer(new GzipWriter(out));
  if (deflateInit2(&writer->state_->z, level, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return nullptr;
  }
  writer->state_->open = true;
  return writer;
}

std::string GzipWriter::Deflate(Bytes data, int flush) {
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z.next_out = buffer_.data();
    z.avail_out = static_cast<uInt>(buffer_.size());
    int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the call
    // before filled the buffer exactly and left nothing pending.
    if (rc == Z_STREAM_ERROR) return ZlibError(z, rc);
    std::size_t produced = buffer_.size() - z.avail_out;
    if (produced > 0) {
      if (std::string error = out_.Write(std::span(buffer_).first(produced)); !error.empty()) return error;
    }
    // With Z_FINISH only Z_STREAM_END shows that the trailer is out. Otherwise a completely filled
    // buffer may mean that more output waits, so the loop goes round until some room is left.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

std::string GzipWriter::Write(Bytes data) {
  while (!data.empty()) {
    // avail_in is narrower than size_t on 64-bit platforms, so a 3 GiB write is passed on in three
    // pieces of 1 GiB.
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    if (std::string error = Deflate(data.first(n), Z_NO_FLUSH); !error.empty()) return error;
    data = data.subspan(n);
  }
  return {};
}

std::string GzipWriter::Finish() {
  if (std::string error = Deflate({}, Z_FINISH); !error.empty()) return error;
  return out_.Finish();
}

struct GunzipReader::State {
  z_stream z{};
  bool open = false;
  ~State() {
    if (open) inflateEnd(&z);
  }
};

GunzipReader::GunzipReader(Source& in) : in_(in), state_(std::make_unique<State>()), buffer_(kChunk) {}
GunzipReader::~GunzipReader() = default;

std::unique_ptr<GunzipReader> GunzipReader::Open(Source& in, std::string& error) {
  std::unique_ptr<GunzipReader> reader(new GunzipReader(in));
  z_stream& z = reader->state_->z;
  // The fixed part of a member's header: magic, method deflate.
  std::span<std::uint8_t> head = std::span(reader->buffer_).first(3);
  if (!ReadExact(in, head, error) || head[0] != 0x1F || head[1] != 0x8B || head[2] != Z_DEFLATED) {
    if (error.empty()) error = "the content is not a gzip stream";
    return nullptr;
  }
  if (inflateInit2(&z, kGzipWindow) != Z_OK) {
    error = "cannot start zlib";
    return nullptr;
  }
  reader->state_->open = true;
  // The three octets already taken from the source still lie at the start of buffer_; inflate gets
  // them first, because it parses the member header itself.
  z.next_in = reader->buffer_.data();
  z.avail_in = 3;
  return reader;
}

std::size_t GunzipReader::Read(std::span<std::uint8_t> buffer, std::string& error) {
  z_stream& z = state_->z;
  while (!done_) {
    if (z.avail_in == 0 && !in_ended_) {
      std::size_t n = in_.Read(buffer_, error);
      if (!error.empty()) return 0;
      in_ended_ = n == 0;
      z.next_in = buffer_.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = std::min<std::size_t>(buffer.size(), 1u << 30) - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; the end of the input after a whole member is the end.
      if (z.avail_in == 0 && !in_ended_) {
        std::size_t n = in_.Read(buffer_, error);
        if (!error.empty()) return 0;
        in_ended_ = n == 0;
        z.next_in = buffer_.data();
        z.avail_in = static_cast<uInt>(n);
      }
      // No input after a whole member ends the stream. Output of this last call is still returned
      // below, and the next call gives 0 because done_ is set.
      if (z.avail_in == 0) {
        done_ = true;
      } else if (inflateReset(&z) != Z_OK) {
        error = "cannot restart zlib";
        return 0;
      }
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_ended_) {
      error = "the gzip stream ends early";
      return 0;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = "corrupt gzip stream: " + ZlibError(z, rc);
      return 0;
    }
    // With nothing produced yet, for instance while only header octets were read, the loop goes
    // on, since returning 0 would tell the caller that the stream has ended.
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace ombrix::openpgp

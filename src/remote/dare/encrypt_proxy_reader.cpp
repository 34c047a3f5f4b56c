// The encrypting reader: pulls up to one package of plain bytes from its source into its
// package buffer, seals it there (or into the caller's buffer when that holds a whole
// package) and hands the sealed package out over as many Read calls as the caller needs.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "remote/dare/dare.h"
#include "remote/dare/dare_package.h"

namespace ombrix::remote {
namespace dare {
namespace {

class EncryptProxyReader final : public ByteReader {
 public:
  EncryptProxyReader(std::unique_ptr<ByteReader> source, const std::string& key_text, CipherSuite suite)
      : source_(std::move(source)), suite_(suite), package_(kMaxPackageSize) {
    Key key = KeyFromText(key_text);
    cipher_ = std::make_unique<PackageCipher>(suite, key, PackageCipher::Direction::kSeal);
    OPENSSL_cleanse(key.data(), key.size());
  }

  IoResult Read(std::span<char> buffer) override {
    if (closed_) return {0, "DARE: read after close"};
    while (!failed() && next_ == end_ && !ended_) error_ = NextPackage();
    if (failed()) return {0, error_};
    if (seal_pending_) {
      // A caller buffer that holds the whole package receives it sealed straight away,
      // sparing a copy through the package buffer.
      const bool direct = buffer.size() >= end_;
      if (!SealTo(direct ? reinterpret_cast<unsigned char*>(buffer.data()) : package_.data())) {
        return {0, error_ = "DARE: encryption failed"};
      }
      if (direct) {
        next_ = end_;
        return {end_, {}};
      }
    }
    std::size_t n = std::min(buffer.size(), end_ - next_);
    std::memcpy(buffer.data(), package_.data() + next_, n);
    next_ += n;
    return {n, {}};
  }

  // Known when the source's length is: every started 64 KiB of plain bytes adds a header and a tag.
  std::optional<std::int64_t> Length() const override {
    std::optional<std::int64_t> plain = source_ ? source_->Length() : std::nullopt;
    if (!plain || *plain < 0) return std::nullopt;
    const std::int64_t packages =
        (*plain + static_cast<std::int64_t>(kMaxPayload) - 1) / static_cast<std::int64_t>(kMaxPayload);
    const auto overhead = static_cast<std::int64_t>(kHeaderSize + kTagSize);
    if (packages > (std::numeric_limits<std::int64_t>::max() - *plain) / overhead) return std::nullopt;
    return *plain + packages * overhead;
  }

  IoStatus Close() override {
    if (closed_) return close_status_;
    closed_ = true;
    if (source_) close_status_ = source_->Close();
    return close_status_;
  }

 private:
  bool failed() const { return !error_.empty(); }

  // Reads the next package's plain bytes into the buffer and writes its header; the sealing
  // waits for the Read that hands it out. Marks the end when the source has nothing left.
  std::string NextPackage() {
    unsigned char* payload = package_.data() + kHeaderSize;
    std::size_t filled = 0;
    if (carry_) payload[filled++] = *carry_;
    carry_.reset();
    // One byte beyond a full payload tells whether this package is the last: it lands in the
    // tag's place and moves to the front of the next package.
    std::string error = FillFromSource(payload, filled, kMaxPayload + 1);
    if (!error.empty()) return error;
    if (filled == 0) {
      ended_ = true;  // empty source, or the previous package ended exactly at its end
      return {};
    }
    const bool final = filled <= kMaxPayload;
    if (!final) carry_ = payload[kMaxPayload];
    const std::size_t size = final ? filled : kMaxPayload;
    if (sequence_ == 0) {
      error = DrawStreamNonce();
      if (!error.empty()) return error;
    }
    if (sequence_ >= kMaxPackages) return "DARE: the stream is too long for one nonce (2^32 packages)";
    WriteHeader(size, final);
    nonce_ = NonceV20(package_.data() + 4, static_cast<std::uint32_t>(sequence_));
    ++sequence_;
    ended_ = final;
    seal_pending_ = true;
    next_ = 0;
    end_ = kHeaderSize + size + kTagSize;
    return {};
  }

  // Seals the package in the buffer to `out`: the buffer itself or a caller's buffer.
  bool SealTo(unsigned char* out) {
    const std::size_t size = end_ - kHeaderSize - kTagSize;
    if (out != package_.data()) std::memcpy(out, package_.data(), kHeaderSize);
    seal_pending_ = false;
    return cipher_->ok() && cipher_->Seal(nonce_.data(), package_.data(), package_.data() + kHeaderSize, size,
                                          out + kHeaderSize, out + kHeaderSize + size);
  }

  // Reads into `out` until `capacity` bytes are there or the source ends (noted in source_at_end_).
  std::string FillFromSource(unsigned char* out, std::size_t& filled, std::size_t capacity) {
    while (filled < capacity && !source_at_end_) {
      const std::size_t want = capacity - filled;
      IoResult r = source_->Read(std::span<char>(reinterpret_cast<char*>(out) + filled, want));
      if (!r.ok()) return r.error;
      if (r.bytes > want) return "DARE: the source returned more bytes than asked for";
      if (r.bytes == 0) source_at_end_ = true;
      filled += r.bytes;
    }
    return {};
  }

  // The nonce is drawn with the first package, where a failing random source can still be
  // reported as a read error.
  std::string DrawStreamNonce() {
    try {
      SecureRandom(stream_nonce_.data(), stream_nonce_.size());
    } catch (const std::runtime_error& e) {
      return std::string("DARE: ") + e.what();
    }
    stream_nonce_[0] &= static_cast<unsigned char>(~kFinalFlag);
    return {};
  }

  void WriteHeader(std::size_t size, bool final) {
    unsigned char* h = package_.data();
    h[0] = kVersion20;
    h[1] = static_cast<unsigned char>(suite_);
    h[2] = static_cast<unsigned char>((size - 1) & 0xff);
    h[3] = static_cast<unsigned char>((size - 1) >> 8);
    std::memcpy(h + 4, stream_nonce_.data(), kNonceSize);
    if (final) h[4] |= kFinalFlag;
  }

  std::unique_ptr<ByteReader> source_;
  CipherSuite suite_;
  std::unique_ptr<PackageCipher> cipher_;
  std::vector<unsigned char> package_;  // the package being handed out
  std::size_t next_ = 0;                // first byte of package_ not yet handed out
  std::size_t end_ = 0;                 // end of the package in package_
  std::optional<unsigned char> carry_;  // first plain byte of the next package
  std::array<unsigned char, kNonceSize> stream_nonce_{};
  std::array<unsigned char, kNonceSize> nonce_{};  // the AEAD nonce of the package in the buffer
  bool seal_pending_ = false;                      // the buffer holds it still unsealed
  std::uint64_t sequence_ = 0;
  bool source_at_end_ = false;
  bool ended_ = false;  // the final package is in the buffer (or there is none)
  bool closed_ = false;
  std::string error_;  // sticky: after a failure every Read returns it
  IoStatus close_status_;
};

}  // namespace

std::unique_ptr<ByteReader> NewEncryptProxyReader(std::unique_ptr<ByteReader> source,
                                                  const std::string& key_text, CipherSuite suite) {
  return std::make_unique<EncryptProxyReader>(std::move(source), key_text, suite);
}

}  // namespace dare

std::unique_ptr<ByteReader> NewEncryptProxyReader(std::unique_ptr<ByteReader> source,
                                                  const std::string& key_text) {
  return dare::NewEncryptProxyReader(std::move(source), key_text, dare::PreferredCipherSuite());
}

}  // namespace ombrix::remote

// The decrypting writer: gathers the bytes of one package in its package buffer, checks the
// header against the stream so far, opens the package and only then writes its plain bytes
// to the sink. The first package decides the version, the cipher suite and the nonce that
// every later package must repeat.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "remote/dare/dare.h"
#include "remote/dare/dare_package.h"

namespace ombrix::remote {
namespace dare {
namespace {

std::string Hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

class DecryptProxyWriter final : public ByteWriter {
 public:
  DecryptProxyWriter(std::unique_ptr<ByteWriter> sink, const std::string& key_text)
      : sink_(std::move(sink)), key_(KeyFromText(key_text)), package_(kMaxPackageSize) {}
  ~DecryptProxyWriter() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  IoStatus Write(std::span<const char> data) override {
    if (closed_) return {"DARE: write after close"};
    while (error_.empty() && !data.empty()) {
      if (stream_ended_) {
        error_ = "DARE: unexpected data after the final package";
        break;
      }
      if (filled_ == kHeaderSize && package_size_ != 0 && data.size() >= package_size_ - kHeaderSize) {
        // The rest of the package is at hand: open it straight from the caller's bytes.
        const std::size_t body = package_size_ - kHeaderSize;
        error_ = OpenPackage(reinterpret_cast<const unsigned char*>(data.data()));
        data = data.subspan(body);
        continue;
      }
      const std::size_t wanted = (filled_ < kHeaderSize ? kHeaderSize : package_size_) - filled_;
      const std::size_t n = std::min(wanted, data.size());
      std::memcpy(package_.data() + filled_, data.data(), n);
      filled_ += n;
      data = data.subspan(n);
      if (filled_ == kHeaderSize && package_size_ == 0) {
        error_ = CheckHeader();
      } else if (filled_ == package_size_) {
        error_ = OpenPackage(package_.data() + kHeaderSize);
      }
    }
    return {error_};
  }

  IoStatus Close() override {
    if (closed_) return close_status_;
    closed_ = true;
    if (error_.empty() && filled_ > 0) {
      error_ = "DARE: the stream is truncated inside " + PackageName();
    } else if (error_.empty() && version_ == kVersion20 && !stream_ended_) {
      // Version 1.0 marks no final package, so there a cut at a package boundary goes unseen.
      error_ = "DARE: the stream is truncated: it ends without a final package";
    }
    IoStatus sink_status = sink_->Close();
    close_status_ = {error_.empty() ? sink_status.error : error_};
    return close_status_;
  }

 private:
  std::string PackageName() const { return "package " + std::to_string(sequence_ + 1); }

  // Checks a complete header and sets package_size_; the first header fixes the stream.
  std::string CheckHeader() {
    const unsigned char* h = package_.data();
    const std::size_t payload = (static_cast<std::size_t>(h[2]) | static_cast<std::size_t>(h[3]) << 8) + 1;
    if (sequence_ == 0) {
      std::string error = StartStream(h);
      if (!error.empty()) return error;
    } else if (h[0] != version_) {
      return "DARE: " + PackageName() + " has version " + Hex(h[0]) + " in a stream of version " +
             Hex(version_);
    } else if (h[1] != suite_) {
      return "DARE: " + PackageName() + " changes the cipher suite to " + Hex(h[1]);
    }
    if (sequence_ >= kMaxPackages) return "DARE: the stream has more packages than its nonce allows";
    bool same_stream = true;
    if (version_ == kVersion20) {
      final_ = (h[4] & kFinalFlag) != 0;
      same_stream = (h[4] & ~kFinalFlag) == stream_nonce_[0] &&
                    std::memcmp(h + 5, stream_nonce_.data() + 1, kNonceSize - 1) == 0;
      if (!final_ && payload != kMaxPayload) {
        return "DARE: " + PackageName() + " is not the final package but holds " + std::to_string(payload) +
               " bytes instead of " + std::to_string(kMaxPayload);
      }
    } else {
      // Version 1.0 has no final flag: a short package can only be the last one.
      final_ = payload < kMaxPayload;
      const std::uint32_t sequence =
          static_cast<std::uint32_t>(h[4]) | static_cast<std::uint32_t>(h[5]) << 8 |
          static_cast<std::uint32_t>(h[6]) << 16 | static_cast<std::uint32_t>(h[7]) << 24;
      if (sequence != sequence_) {
        return "DARE: " + PackageName() + " carries sequence number " + std::to_string(sequence) +
               " instead of " + std::to_string(sequence_) + " (packages missing, repeated or out of order)";
      }
      same_stream = std::memcmp(h + 8, stream_nonce_.data() + 4, 8) == 0;
    }
    if (!same_stream) {
      return "DARE: " + PackageName() + " has another nonce than the stream: it belongs elsewhere";
    }
    package_size_ = kHeaderSize + payload + kTagSize;
    return {};
  }

  std::string StartStream(const unsigned char* h) {
    if (h[0] != kVersion10 && h[0] != kVersion20) {
      return "DARE: not a DARE stream of version 1.0 or 2.0 (version byte " + Hex(h[0]) + ")";
    }
    if (h[1] != static_cast<unsigned char>(CipherSuite::kAes256Gcm) &&
        h[1] != static_cast<unsigned char>(CipherSuite::kChaCha20Poly1305)) {
      return "DARE: unknown cipher suite " + Hex(h[1]);
    }
    version_ = h[0];
    suite_ = h[1];
    std::memcpy(stream_nonce_.data(), h + 4, kNonceSize);
    stream_nonce_[0] &= static_cast<unsigned char>(~kFinalFlag);
    cipher_ = std::make_unique<PackageCipher>(static_cast<CipherSuite>(suite_), key_,
                                              PackageCipher::Direction::kOpen);
    OPENSSL_cleanse(key_.data(), key_.size());
    return cipher_->ok() ? std::string() : "DARE: cannot set up the cipher";
  }

  // Opens the package whose checked header is in the buffer and whose ciphertext and tag are
  // at `body` (in the buffer or in the caller's bytes) into the buffer, and passes the plain
  // bytes on.
  std::string OpenPackage(const unsigned char* body) {
    unsigned char* h = package_.data();
    unsigned char* payload = h + kHeaderSize;
    const std::size_t size = package_size_ - kHeaderSize - kTagSize;
    std::array<unsigned char, kNonceSize> nonce{};
    if (version_ == kVersion20) {
      nonce = NonceV20(h + 4, static_cast<std::uint32_t>(sequence_));
    } else {
      std::memcpy(nonce.data(), h + 4, kNonceSize);
    }
    if (!cipher_->Open(nonce.data(), h, body, size, payload, body + size)) {
      return "DARE: " + PackageName() +
             " failed authentication (wrong key, or damaged, reordered or repeated data)";
    }
    IoStatus written = sink_->Write(std::span<const char>(reinterpret_cast<const char*>(payload), size));
    if (!written.ok()) return written.error;
    ++sequence_;
    stream_ended_ = final_;
    filled_ = 0;
    package_size_ = 0;
    return {};
  }

  std::unique_ptr<ByteWriter> sink_;
  Key key_;  // wiped once the first header has set up the cipher
  std::unique_ptr<PackageCipher> cipher_;
  std::vector<unsigned char> package_;  // the package being gathered
  std::size_t filled_ = 0;              // bytes of it gathered so far
  std::size_t package_size_ = 0;        // its full size, once its header is checked
  unsigned char version_ = 0;
  unsigned char suite_ = 0;
  std::array<unsigned char, kNonceSize> stream_nonce_{};  // without the final flag
  std::uint64_t sequence_ = 0;                            // packages opened so far
  bool final_ = false;                                    // the package being gathered is the last one
  bool stream_ended_ = false;                             // the final package has been opened
  bool closed_ = false;
  std::string error_;  // sticky: after a failure every Write returns it
  IoStatus close_status_;
};

}  // namespace
}  // namespace dare

std::unique_ptr<ByteWriter> NewDecryptProxyWriter(std::unique_ptr<ByteWriter> sink,
                                                  const std::string& key_text) {
  return std::make_unique<dare::DecryptProxyWriter>(std::move(sink), key_text);
}

}  // namespace ombrix::remote

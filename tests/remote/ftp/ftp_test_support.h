// Helpers of the FTP client tests: in-memory byte streams, connection options for each
// real server of tests/peers/, and a unique scratch folder name per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "remote/ftp/server_conn.h"
#include "support/peers.h"

namespace ombrix::remote::ftp::testing {

using ::ombrix::testing::FtpPeer;

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return {n, {}};
  }
  std::optional<std::int64_t> Length() const override { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Collects what is written; safe to read while another thread writes.
class StringWriter final : public ByteWriter {
 public:
  IoStatus Write(std::span<const char> data) override {
    std::lock_guard lock(mutex_);
    data_.append(data.data(), data.size());
    return {};
  }
  std::string str() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    data_.clear();
  }
  // How often `needle` occurs.
  int Count(const std::string& needle) const {
    std::string s = str();
    int n = 0;
    for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string data_;
};

inline std::string ReadAll(ByteReader& reader, std::string* error = nullptr) {
  std::string out;
  char buffer[8192];
  for (;;) {
    IoResult r = reader.Read(buffer);
    if (!r.ok()) {
      if (error) *error = r.error;
      return out;
    }
    if (r.bytes == 0) return out;
    out.append(buffer, r.bytes);
  }
}

enum class Security { kPlain, kExplicit, kImplicit };

inline const char* SecurityName(Security s) {
  return s == Security::kPlain ? "plain" : s == Security::kExplicit ? "explicit" : "implicit";
}

// Options that verify the peer's certificate for "localhost" against its own file.
inline DialOptions PeerOptions(const FtpPeer& peer, Security security) {
  DialOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.io_timeout = std::chrono::seconds(30);
  if (security != Security::kPlain) {
    options.tls = TlsConfig{"localhost", false, peer.cert.string(), ""};
    options.explicit_tls = security == Security::kExplicit;
  }
  return options;
}

inline std::string PeerAddress(const FtpPeer& peer, Security security) {
  return security == Security::kImplicit ? peer.implicit_address : peer.address;
}

// A folder name no other test (or test process) uses.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += "-";
    for (const char* p = info->name(); *p != '\0'; ++p)
      name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

}  // namespace ombrix::remote::ftp::testing

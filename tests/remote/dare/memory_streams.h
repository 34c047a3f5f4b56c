// In-memory ends of a transfer chain for the DARE tests, and helpers that pump a whole
// stream through the encrypting reader or the decrypting writer in chunks of a chosen size.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "remote/dare/dare.h"
#include "remote/dare/dare_package.h"

namespace ombrix::remote::dare_test {

// What the test sees of a stream after handing it to a wrapper.
struct EndState {
  std::string data;  // bytes written to a sink
  bool closed = false;
};

// Yields `data` in pieces of at most `chunk` bytes.
class StringReader final : public ByteReader {
 public:
  StringReader(std::string data, std::size_t chunk, std::shared_ptr<EndState> state)
      : data_(std::move(data)), chunk_(chunk), state_(std::move(state)) {}
  IoResult Read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), chunk_, data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  std::optional<std::int64_t> Length() const override { return static_cast<std::int64_t>(data_.size()); }
  IoStatus Close() override {
    state_->closed = true;
    return {};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::shared_ptr<EndState> state_;
};

class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::shared_ptr<EndState> state) : state_(std::move(state)) {}
  IoStatus Write(std::span<const char> data) override {
    state_->data.append(data.data(), data.size());
    return {};
  }
  IoStatus Close() override {
    state_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<EndState> state_;
};

// Deterministic bytes that differ from package to package.
inline std::string TestBytes(std::size_t size, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

struct Encrypted {
  std::string stream;
  std::optional<std::int64_t> announced_length;  // Length() before the first Read
  bool source_closed = false;
};

// Encrypts `plain` with Read calls of `read_chunk` bytes from a source that yields at most
// `source_chunk` bytes per call.
inline Encrypted EncryptAll(const std::string& plain, const std::string& key_text, dare::CipherSuite suite,
                            std::size_t read_chunk = 100 * 1024, std::size_t source_chunk = 1 << 30) {
  auto state = std::make_shared<EndState>();
  auto reader = dare::NewEncryptProxyReader(std::make_unique<StringReader>(plain, source_chunk, state),
                                            key_text, suite);
  Encrypted out;
  out.announced_length = reader->Length();
  std::string buffer(read_chunk, '\0');
  for (;;) {
    IoResult r = reader->Read(buffer);
    if (!r.ok()) throw std::runtime_error(r.error);
    if (r.bytes == 0) break;
    out.stream.append(buffer.data(), r.bytes);
  }
  if (!reader->Close().ok()) throw std::runtime_error("close failed");
  out.source_closed = state->closed;
  return out;
}

struct Decrypted {
  std::string plain;        // what reached the sink
  std::string error;        // the first error of Write or Close
  std::string close_error;  // what Close said
  bool sink_closed = false;
};

// Writes `stream` in chunks of `write_chunk` bytes, stopping at the first error, then closes.
inline Decrypted DecryptAll(const std::string& stream, const std::string& key_text,
                            std::size_t write_chunk = 100 * 1024) {
  auto state = std::make_shared<EndState>();
  auto writer = NewDecryptProxyWriter(std::make_unique<StringWriter>(state), key_text);
  Decrypted out;
  for (std::size_t at = 0; at < stream.size() && out.error.empty(); at += write_chunk) {
    out.error =
        writer->Write(std::span<const char>(stream).subspan(at, std::min(write_chunk, stream.size() - at)))
            .error;
  }
  out.close_error = writer->Close().error;
  if (out.error.empty()) out.error = out.close_error;
  out.plain = state->data;
  out.sink_closed = state->closed;
  return out;
}

}  // namespace ombrix::remote::dare_test

// Throughput of on-the-fly encryption over an 8 MiB buffer held in memory, per cipher suite
// (argument 0: AES-256-GCM, 1: ChaCha20-Poly1305):
//
//   DareEncrypt     the encrypting reader over an in-memory source, read 256 KiB at a time
//   DareDecrypt     the decrypting writer fed 256 KiB at a time, into a sink that drops bytes
//   EvpSeal         one plain OpenSSL EVP seal of the whole buffer with the same suite: the
//                   reference, what the cipher itself costs with no packages and no copies
//   EvpOpen         the same for opening
//
// The DARE rows pay for 128 packages (a nonce, additional data and a tag each) and, when
// encrypting, for the source copying the plain bytes into the package buffer (sealed packages
// go straight into the 256 KiB read buffer; the decrypting writer opens straight from the
// written bytes). The gap to the EVP rows is that overhead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "remote/dare/dare.h"
#include "remote/dare/dare_package.h"

namespace ombrix::remote {
namespace {

constexpr std::size_t kBufferSize = 8 << 20;
constexpr std::size_t kChunk = 256 << 10;

const std::string& PlainBuffer() {
  static const std::string buffer = [] {
    std::string b(kBufferSize, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + (i >> 9));
    return b;
  }();
  return buffer;
}

dare::CipherSuite Suite(const benchmark::State& state) {
  return state.range(0) == 0 ? dare::CipherSuite::kAes256Gcm : dare::CipherSuite::kChaCha20Poly1305;
}

// Hands out a borrowed buffer without copying it first.
class BufferReader final : public ByteReader {
 public:
  explicit BufferReader(const std::string& data) : data_(data) {}
  IoResult Read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - at_);
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

class DroppingWriter final : public ByteWriter {
 public:
  IoStatus Write(std::span<const char> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

std::string Encrypt(dare::CipherSuite suite) {
  auto reader =
      dare::NewEncryptProxyReader(std::make_unique<BufferReader>(PlainBuffer()), "bench key", suite);
  std::string stream, chunk(kChunk, '\0');
  for (IoResult r; (r = reader->Read(chunk)).bytes > 0;) stream.append(chunk.data(), r.bytes);
  return stream;
}

void BM_DareEncrypt(benchmark::State& state) {
  std::string chunk(kChunk, '\0');
  for (auto _ : state) {
    auto reader =
        dare::NewEncryptProxyReader(std::make_unique<BufferReader>(PlainBuffer()), "bench key", Suite(state));
    for (IoResult r; (r = reader->Read(chunk)).bytes > 0;) benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_DareEncrypt)->Arg(0)->Arg(1);

void BM_DareDecrypt(benchmark::State& state) {
  const std::string stream = Encrypt(Suite(state));
  for (auto _ : state) {
    auto writer = NewDecryptProxyWriter(std::make_unique<DroppingWriter>(), "bench key");
    bool ok = true;
    for (std::size_t at = 0; ok && at < stream.size(); at += kChunk) {
      ok =
          writer->Write(std::span<const char>(stream).subspan(at, std::min(kChunk, stream.size() - at))).ok();
    }
    if (!writer->Close().ok() || !ok) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_DareDecrypt)->Arg(0)->Arg(1);

// One EVP pass over the whole buffer; `tag` is written when sealing and checked when opening.
bool EvpPass(dare::CipherSuite suite, bool seal, const std::string& in, std::string& out,
             unsigned char* tag) {
  static const unsigned char key[32] = {1};
  static const unsigned char nonce[12] = {2};
  const unsigned char aad[4] = {0x20, 0, 0xff, 0xff};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher =
      suite == dare::CipherSuite::kAes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, 4) == 1 &&
            EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1;
  if (!seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), o + len, &len) == 1;
  if (seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  return ok;
}

void BM_EvpSeal(benchmark::State& state) {
  std::string out(kBufferSize, '\0');
  unsigned char tag[16];
  for (auto _ : state) {
    if (!EvpPass(Suite(state), true, PlainBuffer(), out, tag)) state.SkipWithError("EVP seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_EvpSeal)->Arg(0)->Arg(1);

void BM_EvpOpen(benchmark::State& state) {
  std::string sealed(kBufferSize, '\0'), out(kBufferSize, '\0');
  unsigned char tag[16];
  if (!EvpPass(Suite(state), true, PlainBuffer(), sealed, tag)) throw std::runtime_error("EVP seal failed");
  for (auto _ : state) {
    if (!EvpPass(Suite(state), false, sealed, out, tag)) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_EvpOpen)->Arg(0)->Arg(1);

}  // namespace
}  // namespace ombrix::remote

// Round trips through the encrypting reader and the decrypting writer, checked against the
// independent reference implementation in reference_dare.h in both directions.
#include <gtest/gtest.h>

#include <tuple>

#include "memory_streams.h"
#include "reference_dare.h"
#include "remote/dare/dare_package.h"

namespace ombrix::remote::dare_test {
namespace {

using dare::CipherSuite;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Googletest accepts only letters, digits and underscores in parameter names, so the suite becomes
// a bare word and a case is named, for instance, Aes_65536.
std::string SuiteName(CipherSuite suite) { return suite == CipherSuite::kAes256Gcm ? "Aes" : "ChaCha"; }

class RoundTrip : public testing::TestWithParam<std::tuple<CipherSuite, std::size_t>> {};

// Encrypts with the streams under test and takes the result apart with the reference parser, then
// decrypts it again. Checking both ways matters because a mistake shared by reader and writer
// would cancel out in a plain round trip.
TEST_P(RoundTrip, WritesTheDocumentedPackagesAndReadsThemBack) {
  const auto [suite, size] = GetParam();
  const std::string plain = TestBytes(size);
  const Encrypted encrypted = EncryptAll(plain, "key text", suite);

  // Rounds up: 65537 bytes give 2 packages, 65536 give 1, and 0 bytes give none, so an empty text
  // must encrypt to an empty stream.
  const std::size_t packages = (size + kPayload - 1) / kPayload;
  // The 32 extra bytes per package are the 16-byte header and the 16-byte tag. For 3 MiB + 5 bytes
  // that is 49 packages and 3145733 + 1568 = 3147301 bytes.
  EXPECT_EQ(encrypted.stream.size(), size + packages * 32);
  // EncryptAll asks for the length before its first Read, so the reader has to work it out from
  // the length of the source alone.
  EXPECT_EQ(encrypted.announced_length, static_cast<std::int64_t>(encrypted.stream.size()));
  EXPECT_TRUE(encrypted.source_closed);

  // Every package but the last is full, only the last is final, all share suite and nonce.
  const RefParsed parsed = RefParseV20("key text", encrypted.stream);
  // Fatal, as is the count below, because the loop indexes the per-package vectors, and these stop
  // short at the first package that fails to parse.
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.plain == plain);
  ASSERT_EQ(parsed.suites.size(), packages);
  for (std::size_t s = 0; s < packages; ++s) {
    EXPECT_EQ(parsed.suites[s], static_cast<unsigned char>(suite)) << s;
    EXPECT_EQ(parsed.final_flags[s], s + 1 == packages) << s;
    // The last package holds the remainder: 65537 bytes leave 1 byte for package index 1, while
    // exactly 65536 bytes make one package that is both full and final.
    EXPECT_EQ(parsed.payload_sizes[s], s + 1 == packages ? size - s * kPayload : kPayload) << s;
    // The parser has already cleared the final flag from the nonces it stores, so the last package
    // compares equal to the first as well.
    EXPECT_EQ(parsed.nonces[s], parsed.nonces[0]) << s;
  }

  const Decrypted decrypted = DecryptAll(encrypted.stream, "key text");
  EXPECT_EQ(decrypted.error, "");
  EXPECT_TRUE(decrypted.plain == plain);
  EXPECT_TRUE(decrypted.sink_closed);
}

INSTANTIATE_TEST_SUITE_P(
    SizesAroundPackageBoundaries, RoundTrip,
    testing::Combine(testing::Values(CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305),
                     testing::Values(0, 1, 64 * kKiB - 1, 64 * kKiB, 64 * kKiB + 1, 3 * kMiB + 5)),
    [](const auto& param_info) {
      // Joins suite and size, which keeps the names of all combinations distinct, as googletest
      // requires.
      return SuiteName(std::get<0>(param_info.param)) + "_" + std::to_string(std::get<1>(param_info.param));
    });

// The opposite direction to RoundTrip: the reference implementation builds the streams and the
// product's writer opens them. Version 1.0 can be covered only this way, since the product does
// not write it.
TEST(DareStreams, DecryptsVersion10And20StreamsOfBothSuites) {
  const std::array<unsigned char, 8> random{9, 8, 7, 6, 5, 4, 3, 2};
  // The first byte leaves its top bit clear because the final flag goes there: 0x7f becomes 0xff
  // in the last package. The sequence number is XORed into the last four bytes, low byte first, so
  // package index 1 turns the 8 into 9.
  const Bytes12 nonce{0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xfe, 0xff};
  for (unsigned char suite : {kAes, kChaCha}) {
    // One short package, one package that is exactly full, and two full packages followed by 7
    // bytes.
    for (std::size_t size : {std::size_t{1}, kPayload, 2 * kPayload + 7}) {
      for (const std::string key_text : {"secret", ""}) {
        const std::string plain = TestBytes(size, static_cast<unsigned>(size));
        SCOPED_TRACE(testing::Message()
                     << "suite " << int{suite} << ", size " << size << ", key '" << key_text << "'");
        for (const std::string& stream :
             {RefEncodeV10(key_text, suite, plain, random), RefEncodeV20(key_text, suite, plain, nonce)}) {
          const Decrypted decrypted = DecryptAll(stream, key_text);
          EXPECT_EQ(decrypted.error, "");
          EXPECT_TRUE(decrypted.plain == plain);
        }
      }
    }
  }
}

TEST(DareStreams, PublicReaderUsesThePreferredSuiteAndAFreshNoncePerStream) {
  const std::string plain = TestBytes(100 * kKiB);
  std::vector<RefParsed> parsed;
  for (int i = 0; i < 2; ++i) {
    auto state = std::make_shared<EndState>();
    auto reader = NewEncryptProxyReader(std::make_unique<StringReader>(plain, 1 << 30, state), "k");
    // Must be larger than the stream, here 102400 + 2 * 32 = 102464 bytes. With a full buffer the
    // loop below would ask for 0 bytes and take the answer for the end of the stream.
    std::string stream(200 * kKiB, '\0');
    std::size_t n = 0;
    // A failed Read also ends the loop with 0 bytes; the cut stream then shows up in the parse or
    // in the comparison of the plain text.
    for (IoResult r; (r = reader->Read(std::span<char>(stream).subspan(n))).bytes > 0;) n += r.bytes;
    // Drops the unused zero bytes, which the parser would otherwise read as another header.
    stream.resize(n);
    parsed.push_back(RefParseV20("k", stream));
    ASSERT_EQ(parsed.back().error, "");
    EXPECT_EQ(parsed.back().suites[0], static_cast<unsigned char>(dare::PreferredCipherSuite()));
    EXPECT_EQ(DecryptAll(stream, "k").plain, plain);
  }
  // A repeated nonce under one key would void the confidentiality of both streams.
  EXPECT_NE(parsed[0].nonces[0], parsed[1].nonces[0]);
}

struct Chunks {
  std::size_t read;    // bytes asked of the encrypting reader per Read
  std::size_t source;  // bytes its source yields per Read at most
  std::size_t write;   // bytes given to the decrypting writer per Write
};

// Package borders must not depend on how callers slice their calls. A full package takes 65568
// bytes, which is no multiple of 7, so pieces of 7 straddle the borders, while pieces of 100 KiB
// reach across more than one package.
TEST(DareStreams, AnyChunkingOfReadsAndWritesGivesTheSameBytes) {
  const std::string plain = TestBytes(3 * kPayload + 123);
  const std::string reference = EncryptAll(plain, "k", CipherSuite::kChaCha20Poly1305).stream;
  for (const Chunks& c : {Chunks{1, 1 << 30, 1}, Chunks{7, 7, 7}, Chunks{100 * kKiB, 1, 100 * kKiB},
                          Chunks{1, 100 * kKiB, 7}, Chunks{100 * kKiB, 7, 1}}) {
    SCOPED_TRACE(testing::Message() << "read " << c.read << ", source " << c.source << ", write " << c.write);
    const Encrypted encrypted = EncryptAll(plain, "k", CipherSuite::kChaCha20Poly1305, c.read, c.source);
    // Only the lengths are compared, since two streams are meant to carry different nonces and so
    // differ in their bytes. The length is 196731 + 4 * 32 = 196859.
    ASSERT_EQ(encrypted.stream.size(), reference.size());
    const Decrypted decrypted = DecryptAll(encrypted.stream, "k", c.write);
    EXPECT_EQ(decrypted.error, "");
    EXPECT_TRUE(decrypted.plain == plain);
  }
}

// A source and a sink that fail, as a broken connection or a full disk would.
class FailingReader final : public ByteReader {
 public:
  // Hands out one byte before failing, so the wrapper holds a started package when the error
  // arrives. It must report the error instead of sealing that byte as a final package. The buffer
  // must not be empty.
  IoResult Read(std::span<char> buffer) override {
    if (calls_++ == 0) {
      buffer[0] = 'x';
      return {1, {}};
    }
    return {0, "connection reset"};
  }

 private:
  int calls_ = 0;
};

class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(std::shared_ptr<EndState> state) : state_(std::move(state)) {}
  IoStatus Write(std::span<const char>) override { return {"disk full"}; }
  // Succeeds although Write fails, so an error from the wrapper's Close can only be the one it
  // remembered.
  IoStatus Close() override {
    state_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<EndState> state_;
};

TEST(DareStreams, ErrorsOfTheWrappedStreamsPassThroughAndStick) {
  auto reader = NewEncryptProxyReader(std::make_unique<FailingReader>(), "k");
  char buffer[100];
  EXPECT_EQ(reader->Read(buffer).error, "connection reset");
  EXPECT_EQ(reader->Read(buffer).error, "connection reset");

  auto state = std::make_shared<EndState>();
  auto writer = NewDecryptProxyWriter(std::make_unique<FailingWriter>(state), "k");
  // One complete, authentic final package: decryption succeeds and the sink is the only thing that
  // can fail.
  const std::string stream = RefEncodeV20("k", kAes, "hello", Bytes12{});
  EXPECT_EQ(writer->Write(stream).error, "disk full");
  // The first error has to win here too; it must not give way to a complaint about data after the
  // final package.
  EXPECT_EQ(writer->Write(stream).error, "disk full");
  EXPECT_EQ(writer->Close().error, "disk full");
  EXPECT_TRUE(state->closed);
}

TEST(DareStreams, ClosingClosesTheWrappedStreamOnceAndEndsUse) {
  auto source_state = std::make_shared<EndState>();
  auto reader = NewEncryptProxyReader(std::make_unique<StringReader>("abc", 1, source_state), "k");
  EXPECT_TRUE(reader->Close().ok());
  EXPECT_TRUE(source_state->closed);
  EXPECT_TRUE(reader->Close().ok());
  char buffer[64];
  // The source still has "abc" unread, so a reader that merely passed the call on would deliver
  // data here.
  EXPECT_FALSE(reader->Read(buffer).ok());

  auto sink_state = std::make_shared<EndState>();
  auto writer = NewDecryptProxyWriter(std::make_unique<StringWriter>(sink_state), "k");
  EXPECT_TRUE(writer->Close().ok());  // an empty stream is the encryption of an empty file
  EXPECT_TRUE(sink_state->closed);
  EXPECT_TRUE(writer->Close().ok());
  EXPECT_FALSE(writer->Write(std::string_view("x")).ok());
}

}  // namespace
}  // namespace ombrix::remote::dare_test

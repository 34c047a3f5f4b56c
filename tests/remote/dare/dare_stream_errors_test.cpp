// Streams that break one rule each, built by the reference implementation: the decrypting
// writer must refuse every one with a clear error and pass on nothing but a prefix of the
// true plain text (the packages that were authentic and in order before the fault).
#include <gtest/gtest.h>

#include <functional>

#include "memory_streams.h"
#include "reference_dare.h"

namespace ombrix::remote::dare_test {
namespace {

// Used by Parts to seal and by Case as the default key to decrypt with, so a case has to name a
// key only when it wants the wrong one.
const std::string kKey = "right key";

// Three packages of version 2.0 or 1.0 over the same plain text: two full ones and 100 bytes.
struct Parts {
  // The two suites come first so that the test can write Parts{suite, other} and leave the
  // remaining fields at their defaults.
  unsigned char suite;
  unsigned char other_suite;
  std::string plain = TestBytes(2 * kPayload + 100);
  // The top bit of the first byte has to stay clear: the reference code sets it for the final
  // package, and a nonce that already had it would mark every package as final.
  Bytes12 nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<unsigned char, 8> random{8, 7, 6, 5, 4, 3, 2, 1};

  // Piece 2 starts at 131072 and is cut to the 100 bytes that are left; an index of 3 or more
  // would throw. The view points into plain, so it must not outlive the Parts.
  std::string_view Piece(std::uint32_t s) const {
    return std::string_view(plain).substr(s * kPayload, kPayload);
  }
  // Sequence and final flag are free to contradict each other or the position in the stream. The
  // package is still properly sealed, so such a case tests the rules between packages and not just
  // the tag.
  std::string V20(std::uint32_t s, bool final) const {
    return RefPackageV20(kKey, suite, nonce, s, final, Piece(s));
  }
  // Version 1.0 has no final flag; its header carries the sequence number instead, which is why
  // errors of order can be named exactly there.
  std::string V10(std::uint32_t s) const { return RefPackageV10(kKey, suite, random, s, Piece(s)); }
  std::string Valid() const { return V20(0, false) + V20(1, false) + V20(2, true); }
  std::string ValidV10() const { return V10(0) + V10(1) + V10(2); }
};

// The new value must differ from the old one, or the stream stays valid and the case tests
// nothing. Flipped has no such condition, since the XOR changes the byte whatever it was.
std::string With(std::string stream, std::size_t at, unsigned char value) {
  stream[at] = static_cast<char>(value);
  return stream;
}
std::string Flipped(std::string stream, std::size_t at) {
  stream[at] = static_cast<char>(stream[at] ^ 0x01);
  return stream;
}

// 65568 bytes, so package n, counted from 1, starts at (n - 1) * kFull, and kFull - 1 is the last
// tag byte of package 1.
constexpr std::size_t kFull = 16 + kPayload + 16;  // the size of a full package

// The stream is a function, not a string, because one table serves both cipher suites and is
// evaluated anew for each Parts. The key stands last so that entries can leave it out.
struct Case {
  const char* name;
  std::function<std::string(const Parts&)> stream;
  const char* error;  // a part of the expected error text
  std::string key = kKey;
};

// Error texts count packages from 1, while the sequence numbers passed to V20 and V10 count from
// 0. Swapped 2.0 packages are expected to fail authentication because the sequence number is only
// mixed into the nonce; in 1.0 it can be read from the header and reported.
const std::vector<Case>& Cases() {
  // Offsets follow the layout of 16 header bytes, ciphertext and 16 tag bytes: 2 * kFull + 20 is
  // the fifth ciphertext byte of package 3. Byte 2 of a header is the low byte of the length minus
  // 1, so the 100 bytes there are stored as 99, and writing 98 claims 99 bytes.
  static const std::vector<Case> cases = {
      {"wrong key", [](const Parts& p) { return p.Valid(); }, "package 1 failed authentication", "wrong key"},
      {"tag byte flipped", [](const Parts& p) { return Flipped(p.Valid(), kFull - 1); },
       "package 1 failed authentication"},
      {"ciphertext byte flipped", [](const Parts& p) { return Flipped(p.Valid(), 2 * kFull + 20); },
       "package 3 failed authentication"},
      {"length in the header changed", [](const Parts& p) { return With(p.Valid(), 2 * kFull + 2, 98); },
       "package 3 failed authentication"},
      {"final flag set without sealing", [](const Parts& p) { return With(p.Valid(), 4, p.nonce[0] | 0x80); },
       "package 1 failed authentication"},
      {"cut inside the last package", [](const Parts& p) { return p.Valid().substr(0, 2 * kFull + 40); },
       "truncated inside package 3"},
      {"cut inside the first header", [](const Parts& p) { return p.Valid().substr(0, 10); },
       "truncated inside package 1"},
      {"final package dropped", [](const Parts& p) { return p.V20(0, false) + p.V20(1, false); },
       "ends without a final package"},
      {"short last package sealed without the final flag",
       [](const Parts& p) { return p.V20(0, false) + p.V20(1, false) + p.V20(2, false); },
       "package 3 is not the final package but holds 100 bytes"},
      {"packages swapped", [](const Parts& p) { return p.V20(1, false) + p.V20(0, false) + p.V20(2, true); },
       "package 1 failed authentication"},
      {"package repeated",
       [](const Parts& p) { return p.V20(0, false) + p.V20(0, false) + p.V20(1, false) + p.V20(2, true); },
       "package 2 failed authentication"},
      {"final package in the middle", [](const Parts& p) { return p.V20(0, true) + p.V20(1, false); },
       "unexpected data after the final package"},
      {"a byte after the final package", [](const Parts& p) { return p.Valid() + "x"; },
       "unexpected data after the final package"},
      {"a stream after the stream", [](const Parts& p) { return p.Valid() + p.Valid(); },
       "unexpected data after the final package"},
      {"unknown version", [](const Parts& p) { return With(p.Valid(), 0, 0x30); },
       "not a DARE stream of version 1.0 or 2.0 (version byte 0x30)"},
      {"plain text instead of a stream",
       [](const Parts&) { return std::string("hello, not encrypted at all\n"); }, "not a DARE stream"},
      {"unknown cipher suite", [](const Parts& p) { return With(p.Valid(), 1, 0x02); },
       "unknown cipher suite 0x02"},
      {"cipher suite changes",
       [](const Parts& p) {
         // Sequence, nonce, key and tag of the second package are all right for its own suite, so
         // only a comparison with the first package's suite can refuse it.
         return p.V20(0, false) + RefPackageV20(kKey, p.other_suite, p.nonce, 1, true, p.Piece(1));
       },
       "package 2 changes the cipher suite"},
      {"package of another stream",
       [](const Parts& p) {
         Bytes12 other = p.nonce;
         // Changes a byte away from the final flag in byte 0, so the difference cannot be mistaken
         // for that flag.
         other[11] ^= 0x40;
         return p.V20(0, false) + RefPackageV20(kKey, p.suite, other, 1, true, p.Piece(1));
       },
       "package 2 has another nonce than the stream"},
      {"version changes", [](const Parts& p) { return p.V20(0, false) + p.V10(1); },
       "package 2 has version 0x10 in a stream of version 0x20"},
      {"1.0: wrong key", [](const Parts& p) { return p.ValidV10(); }, "package 1 failed authentication",
       "other"},
      {"1.0: ciphertext byte flipped", [](const Parts& p) { return Flipped(p.ValidV10(), kFull + 16); },
       "package 2 failed authentication"},
      {"1.0: package skipped", [](const Parts& p) { return p.V10(0) + p.V10(2); },
       "package 2 carries sequence number 2 instead of 1"},
      {"1.0: packages swapped", [](const Parts& p) { return p.V10(1) + p.V10(0) + p.V10(2); },
       "package 1 carries sequence number 1 instead of 0"},
      {"1.0: package of another stream",
       [](const Parts& p) {
         auto other = p.random;
         // This is header byte 8, just behind the sequence number in bytes 4 to 7. The sequence
         // stays the expected 1, and only the stream's own value differs.
         other[0] ^= 1;
         return p.V10(0) + RefPackageV10(kKey, p.suite, other, 1, p.Piece(1));
       },
       "package 2 has another nonce than the stream"},
      {"1.0: data after a short package",
       [](const Parts& p) {
         // A package of 100 bytes ends a 1.0 stream, as no flag does. The next one is authentic
         // and has the right number, yet must be refused for coming after the end.
         return RefPackageV10(kKey, p.suite, p.random, 0, p.Piece(0).substr(0, 100)) + p.V10(1);
       },
       "unexpected data after the final package"},
      {"1.0: cut inside a package", [](const Parts& p) { return p.ValidV10().substr(0, kFull + 5); },
       "truncated inside package 2"},
  };
  return cases;
}

// Runs each case with both suites and two chunk sizes, since the verdict must depend neither on
// the cipher nor on where the writes are cut.
TEST(DareStreamErrors, EveryBrokenRuleIsRefusedWithoutWrongOutput) {
  for (unsigned char suite : {kAes, kChaCha}) {
    const Parts parts{suite, suite == kAes ? kChaCha : kAes};
    for (const Case& c : Cases()) {
      const std::string stream = c.stream(parts);
      // One more than the size delivers the stream in a single Write; 7 spreads a 16-byte header
      // over several calls, so the writer has to collect it first.
      for (std::size_t chunk : {stream.size() + 1, std::size_t{7}}) {
        SCOPED_TRACE(testing::Message() << c.name << ", suite " << int{suite} << ", chunk " << chunk);
        const Decrypted out = DecryptAll(stream, c.key, chunk);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        // Finding the prefix at position 0 means that the text starts with it.
        EXPECT_EQ(out.error.rfind("DARE: ", 0), 0u) << out.error;
        // The copy fails even when only Close is checked, and the sink is released.
        EXPECT_FALSE(out.close_error.empty());
        EXPECT_TRUE(out.sink_closed);
        // Compares as many bytes as came out, so no output passes as well. A fault in package 3
        // may leave up to 131072 bytes. Output longer than the plain text fails, because compare
        // then sees strings of different length.
        EXPECT_TRUE(parts.plain.compare(0, out.plain.size(), out.plain) == 0);
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::remote::dare_test

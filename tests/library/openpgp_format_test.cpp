// The OpenPGP layers below the script functions: armor, packet framing, key packets and
// the plaintext of an encrypted packet, including what they must refuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "library/openpgp/armor.h"
#include "library/openpgp/gzip.h"
#include "library/openpgp/hand_off.h"
#include "library/openpgp/keys.h"
#include "library/openpgp/message.h"
#include "library/openpgp/packets.h"

namespace ombrix::openpgp {
namespace {

std::string Drain(Source& source, std::string& error, std::size_t chunk = 4096) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  while (std::size_t n = source.Read(buffer, error))
    out.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
  return out;
}

std::string Armor(const std::string& type, const std::string& data) {
  StringSink text;
  ArmorWriter armor(text, type);
  EXPECT_EQ(armor.Begin(), "");
  EXPECT_EQ(armor.Write(AsBytes(data)), "");
  EXPECT_EQ(armor.Finish(), "");
  return text.data();
}

// What the armor reader makes of `text`: the type and data, or the error.
struct Dearmored {
  std::string type, data, error;
};
Dearmored Dearmor(const std::string& text) {
  MemorySource in(text);
  ArmorReader armor(in);
  Dearmored out;
  if (out.error = armor.ReadHeader(out.type); !out.error.empty()) return out;
  out.data = Drain(armor, out.error, 7);  // odd-sized reads cross every boundary
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// ---- armor -------------------------------------------------------------------------

TEST(ArmorTest, Crc24MatchesTheOpenPgpCheckValue) {
  EXPECT_EQ(Crc24(kCrc24Init, AsBytes("")), 0xB704CEu);
  EXPECT_EQ(Crc24(kCrc24Init, AsBytes("123456789")), 0x21CF02u);
}

TEST(ArmorTest, RoundTripsEverySizeInLinesOf64) {
  for (std::size_t size : {0u, 1u, 2u, 47u, 48u, 49u, 96u, 100000u}) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
    std::string text = Armor("Message", data);
    ASSERT_TRUE(text.starts_with("-----BEGIN Message-----\n\n")) << size;
    ASSERT_TRUE(text.ends_with("\n-----END Message-----\n")) << size;
    std::size_t longest = 0, start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      if (!line.starts_with("-----")) longest = std::max(longest, line.size());
    }
    EXPECT_LE(longest, 64u);
    Dearmored back = Dearmor(text);
    EXPECT_EQ(back.error, "") << size;
    EXPECT_EQ(back.type, "Message");
    EXPECT_EQ(back.data, data) << size;
  }
}

TEST(ArmorTest, ReaderAcceptsWhatOtherWritersProduce) {
  std::string data(1000, 'x');
  std::string text = Armor("PGP MESSAGE", data);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);
  for (const std::string& variant :
       {crlf, "Some text before the armor\n\n" + text,
        Replace(text, "-----\n\n", "-----\nVersion: GnuPG v2\nComment: test\n\n"),
        Replace(text, "-----\n\n", "-----\n")}) {
    Dearmored back = Dearmor(variant);
    EXPECT_EQ(back.error, "") << variant.substr(0, 80);
    EXPECT_EQ(back.type, "PGP MESSAGE");
    EXPECT_EQ(back.data, data);
  }
}

TEST(ArmorTest, ReaderRefusesDamagedArmor) {
  std::string data(1000, 'y');
  std::string text = Armor("Message", data);
  std::size_t crc_line = text.rfind("\n=") + 1;
  std::string crc = text.substr(crc_line, 6);
  std::string second = text.substr(text.find("\n\n") + 2, 8);
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"no checksum line", Replace(text, crc, ""), "armor checksum line missing"},
      {"wrong checksum", Replace(text, crc, "=AAAA\n"), "armor checksum mismatch"},
      {"short checksum", Replace(text, crc, "=AAA\n"), "bad armor checksum line"},
      {"no END line", text.substr(0, crc_line + 6), "missing armor END line"},
      {"END of another type", Replace(text, "END Message", "END PGP MESSAGE"), "bad armor END line"},
      {"cut in the data", text.substr(0, crc_line - 100), "armor ends without checksum and END line"},
      {"bad base64", Replace(text, second, "!!!!!!!!"), "bad base64 in armor"},
      {"data after padding", Replace(text, crc, "AAAA\n" + crc), "bad base64 in armor"},
      {"over-long line", Replace(text, second, std::string(kMaxArmorLine + 1, 'A')), "armor line too long"},
      {"no armor", std::string(kMaxArmorPrelude + 10, '\n') + text, "no armor found"},
      {"empty input", "", "no armor found"},
      {"headers without end", "-----BEGIN Message-----\nVersion: 1\n", "armor ends in its headers"},
  };
  for (const Case& c : cases) {
    Dearmored back = Dearmor(c.text);
    EXPECT_EQ(back.error, c.error) << c.name;
  }
}

// ---- packet framing ------------------------------------------------------------------

TEST(PacketTest, ReadsBothHeaderFormatsAndEveryLengthForm) {
  struct Case {
    std::string bytes;
    int tag;
    LengthKind kind;
    std::uint64_t length;
  } cases[] = {
      {Bytes({0x84, 0x05}), 1, LengthKind::kDefinite, 5},  // old, one octet
      {Bytes({0xAD, 0x01, 0x00}), 11, LengthKind::kDefinite, 256},
      {Bytes({0x96, 0x00, 0x01, 0x00, 0x00}), 5, LengthKind::kDefinite, 65536},
      {Bytes({0xAF}), 11, LengthKind::kIndeterminate, 0},
      {Bytes({0xC1, 0xBF}), 1, LengthKind::kDefinite, 191},  // new, one octet
      {Bytes({0xCB, 0xC0, 0x00}), 11, LengthKind::kDefinite, 192},
      {Bytes({0xCB, 0xDF, 0xFF}), 11, LengthKind::kDefinite, 8383},
      {Bytes({0xD2, 0xFF, 0x12, 0x34, 0x56, 0x78}), 18, LengthKind::kDefinite, 0x12345678},
      {Bytes({0xD2, 0xE9}), 18, LengthKind::kPartial, 512},
  };
  for (const Case& c : cases) {
    MemorySource in(c.bytes);
    std::string error;
    std::optional<PacketHeader> header = ReadPacketHeader(in, error);
    ASSERT_TRUE(header) << error;
    EXPECT_EQ(header->tag, c.tag);
    EXPECT_EQ(header->kind, c.kind);
    if (c.kind != LengthKind::kIndeterminate) {
      EXPECT_EQ(header->length, c.length);
    }
  }
  for (const std::string& bad : {Bytes({0x41}), Bytes({0xC0, 0x01}), Bytes({0xCB}), Bytes({0xCB, 0xC0}),
                                 Bytes({0xD2, 0xFF, 0x00}), Bytes({0x85, 0x01})}) {
    MemorySource in(bad);
    std::string error;
    EXPECT_FALSE(ReadPacketHeader(in, error));
    EXPECT_NE(error, "");
  }
  MemorySource empty("");
  std::string error;
  EXPECT_FALSE(ReadPacketHeader(empty, error));
  EXPECT_EQ(error, "");  // a clean end
}

TEST(PacketTest, PartialBodiesRoundTripAndLengthsBeyondTheInputFail) {
  for (std::size_t size : {0u, 10u, 65535u, 65536u, 65537u, 300000u}) {
    std::string body(size, 'z');
    StringSink out;
    PartialPacketWriter writer(out, PacketTag::kLiteralData);
    ASSERT_EQ(writer.Write(AsBytes(body)), "");
    ASSERT_EQ(writer.Finish(), "");
    EXPECT_EQ(static_cast<std::uint8_t>(out.data()[1]) == 0xF0, size >= 65536) << size;
    MemorySource in(out.data());
    std::string error;
    std::optional<PacketHeader> header = ReadPacketHeader(in, error);
    ASSERT_TRUE(header);
    PacketBodyReader reader(in, *header);
    EXPECT_EQ(Drain(reader, error), body);
    EXPECT_EQ(error, "");
    if (size == 300000) {
      MemorySource cut(std::string_view(out.data()).substr(0, 200000));
      header = ReadPacketHeader(cut, error);
      PacketBodyReader short_reader(cut, *header);
      Drain(short_reader, error);
      EXPECT_EQ(error, "packet body runs past the end of the input");
    }
  }
  // A small packet that claims 4 GiB is refused before anything is allocated.
  std::string claim = Bytes({0xC1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  MemorySource in(claim);
  std::string error;
  std::optional<PacketHeader> header = ReadPacketHeader(in, error);
  ASSERT_TRUE(header);
  EXPECT_FALSE(ReadSmallBody(in, *header, error));
  EXPECT_EQ(error, "packet too long or of unknown length");
}

// ---- keys --------------------------------------------------------------------------

class KeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    key_ = new RsaSecretKey(*GenerateRsaKey(1024, 1700000000, {}, error));
  }
  static void TearDownTestSuite() { delete key_; }
  static RsaSecretKey* key_;
};
RsaSecretKey* KeyTest::key_ = nullptr;

TEST_F(KeyTest, KeyPacketsRoundTripAndFingerprintFollowsTheBody) {
  std::string error;
  std::optional<RsaSecretKey> back = ParseSecretKeyBody(SecretKeyBody(*key_), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->pub.n, key_->pub.n);
  EXPECT_EQ(back->d, key_->d);
  EXPECT_EQ(back->pub.created, 1700000000u);
  EXPECT_LT(key_->p, key_->q);  // equal lengths: byte order is numeric order
  std::string hashed =
      "\x99" + Bytes({0, static_cast<int>(PublicKeyBody(key_->pub).size())}) + PublicKeyBody(key_->pub);
  Fingerprint fp{};
  EVP_Digest(hashed.data(), hashed.size(), fp.data(), nullptr, EVP_sha1(), nullptr);
  EXPECT_EQ(FingerprintOf(key_->pub), fp);
  KeyId id = KeyIdOf(key_->pub);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), fp.end() - 8));
}

TEST_F(KeyTest, KeyPacketParsersRefuseBadKeys) {
  std::string good = SecretKeyBody(*key_);
  std::string flipped_sum = good;
  flipped_sum.back() ^= 1;
  std::string protected_key = good;
  protected_key[PublicKeyBody(key_->pub).size()] = static_cast<char>(254);
  RsaSecretKey wrong = *key_;
  wrong.p.back() ^= 2;  // keeps the checksum consistent by re-serialising
  std::string huge_mpi = PublicKeyBody(key_->pub).substr(0, 6) + Bytes({0xFF, 0xFF}) + std::string(100, 'x');
  std::string v3 = good;
  v3[0] = 3;
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"checksum", flipped_sum, "secret key checksum mismatch"},
      {"pass phrase", protected_key, "the secret key is protected by a pass phrase"},
      {"not a key pair", SecretKeyBody(wrong), "the secret key numbers do not form an RSA key pair"},
      {"absurd MPI", huge_mpi, "bad or oversized RSA public key numbers"},
      {"version 3", v3, "not a version 4 key"},
      {"cut short", good.substr(0, good.size() - 40), "bad or oversized RSA secret key numbers"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSecretKeyBody(c.body, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::string error;
  EXPECT_FALSE(GenerateRsaKey(512, 0, {}, error));
  EXPECT_EQ(error, "key size must be between 1024 and 16384 bits");
  EXPECT_FALSE(GenerateRsaKey(
      2048, 0, [] { return true; }, error));
  EXPECT_EQ(error, "generation cancelled");
}

TEST_F(KeyTest, SessionKeysSurviveRsa) {
  std::string error;
  std::optional<std::string> c = RsaEncrypt(key_->pub, "session key", error);
  ASSERT_TRUE(c) << error;
  std::optional<std::string> m = RsaDecrypt(*key_, *c, error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(*m, "session key");
  std::string damaged = *c;
  damaged[5] ^= 1;
  EXPECT_FALSE(RsaDecrypt(*key_, damaged, error));
}

// ---- the plaintext of the encrypted packet -------------------------------------------------

// `body` ‖ D3 14 ‖ SHA-1 of all before it.
std::string WithMdc(const std::string& body, bool good_mdc = true) {
  std::string text = body + Bytes({0xD3, 0x14});
  unsigned char digest[20];
  EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha1(), nullptr);
  if (!good_mdc) digest[19] ^= 1;
  return text + std::string(reinterpret_cast<char*>(digest), 20);
}

// A CAST5-sized prefix (8 + 2 octets), `packets` and the code.
std::string Plaintext(const std::string& packets, bool good_mdc = true) {
  return WithMdc(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 7, 8}) + packets, good_mdc);
}

std::string Literal(const std::string& content) {
  std::string body = "t" + Bytes({0, 0, 0, 0, 0}) + content;
  return NewHeader(PacketTag::kLiteralData, body.size()) + body;
}

TEST(PlaintextTest, YieldsTheLiteralContentOnlyWhenTheWholeIsRight) {
  std::string partial_literal = Bytes({0xCB, 0xE9}) + "t" + Bytes({4}) + "name" + Bytes({0, 0, 0, 0}) +
                                std::string(512 - 10, 'p') + Bytes({3}) + "end";
  struct Case {
    std::string name, plaintext, content, error;
  } cases[] = {
      {"definite", Plaintext(Literal("hello")), "hello", ""},
      {"partial with a name", Plaintext(partial_literal), std::string(502, 'p') + "end", ""},
      {"old format, indeterminate", Plaintext(Bytes({0xAF}) + "b" + Bytes({0, 0, 0, 0, 0}) + "rest"), "rest",
       ""},
      {"wrong code", Plaintext(Literal("hello"), false), "", "modification detection code mismatch"},
      {"no code", Plaintext(Literal("hello")).substr(0, 10 + 13), "",
       "the encrypted data does not end with a modification detection code"},
      {"quick check", WithMdc(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 9}) + Literal("x")), "",
       "quick check of the encrypted data failed (wrong key or damaged message)"},
      {"compressed packet inside", Plaintext(Bytes({0xC8, 0x02, 0x01, 0x00})), "",
       "unexpected packet (tag 8) in the encrypted data"},
      {"second packet", Plaintext(Literal("a") + Literal("b")), "",
       "unexpected data after the literal data packet"},
      {"literal longer than the data", Plaintext(Bytes({0xCB, 0x40}) + "t" + Bytes({0, 0, 0, 0, 0})), "",
       "packet body runs past the end of the input"},
      {"too short", WithMdc(""), "", "the encrypted data is too short"},
      {"no room for a code", Bytes({1, 2, 3}), "",
       "the encrypted data does not end with a modification detection code"},
  };
  for (const Case& c : cases) {
    MemorySource in(c.plaintext);
    std::string error, content;
    std::unique_ptr<PlaintextReader> reader = PlaintextReader::Open(in, 8, error);
    if (reader) content = Drain(*reader, error, 3);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(content, c.content) << c.name;
    }
  }
}

TEST(GzipTest, RoundTripsAndRefusesDamage) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i % 977);
  StringSink packed;
  std::unique_ptr<GzipWriter> gzip = GzipWriter::Start(packed, 9);
  ASSERT_TRUE(gzip);
  ASSERT_EQ(gzip->Write(AsBytes(data)), "");
  ASSERT_EQ(gzip->Finish(), "");
  EXPECT_FALSE(GzipWriter::Start(packed, 42));
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"whole", packed.data(), ""},
      {"two members", packed.data() + packed.data(), ""},
      {"cut", packed.data().substr(0, packed.data().size() - 5), "the gzip stream ends early"},
      {"garbage after", packed.data() + "garbage", "corrupt gzip stream: incorrect header check"},
      {"not gzip", "plain text", "the content is not a gzip stream"},
  };
  for (const Case& c : cases) {
    MemorySource in(c.input);
    std::string error, out;
    std::unique_ptr<GunzipReader> reader = GunzipReader::Open(in, error);
    if (reader) out = Drain(*reader, error);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(out, c.name == "whole" ? data : data + data);
    }
  }
}

// ---- hand-off between threads ------------------------------------------------------------

// Fails once it has taken `limit` bytes.
class FailingSink : public Sink {
 public:
  explicit FailingSink(std::size_t limit) : limit_(limit) {}
  std::string Write(openpgp::Bytes data) override {
    taken_ += data.size();
    return taken_ > limit_ ? "disk full" : "";
  }
  std::string Finish() override { return taken_ > limit_ ? "disk full" : ""; }
  std::size_t taken_ = 0, limit_;
};

TEST(HandOffTest, PassesEverythingOnAndReportsTheOtherThreadsErrors) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += std::to_string(i);
  StringSink all;
  {
    ThreadedSink threaded(all);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      ASSERT_EQ(threaded.Write(AsBytes(std::string_view(data).substr(at, 1000))), "");
    }
    ASSERT_EQ(threaded.Finish(), "");
  }
  EXPECT_EQ(all.data(), data);
  for (std::size_t limit : {std::size_t{0}, std::size_t{100000}, data.size() - 1}) {
    FailingSink failing(limit);
    ThreadedSink threaded(failing);
    std::string error;
    for (std::size_t at = 0; at < data.size() && error.empty(); at += 4096) {
      error = threaded.Write(AsBytes(std::string_view(data).substr(at, 4096)));
    }
    if (error.empty()) error = threaded.Finish();
    EXPECT_EQ(error, "disk full") << limit;
  }
  MemorySource source(data);
  ThreadedSource ahead(source);
  std::string error;
  EXPECT_EQ(Drain(ahead, error, 5000), data);
  EXPECT_EQ(error, "");
  std::string cut = Armor("Message", data).substr(0, 100000);
  MemorySource armored(cut);
  ArmorReader armor(armored);
  std::string type;
  ASSERT_EQ(armor.ReadHeader(type), "");
  ThreadedSource failing_ahead(armor);
  Drain(failing_ahead, error);
  EXPECT_EQ(error, "armor ends without checksum and END line");
  ThreadedSource abandoned(source);  // destroyed while its thread waits: no hang
}

}  // namespace
}  // namespace ombrix::openpgp

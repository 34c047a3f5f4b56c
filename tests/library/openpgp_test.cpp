// GeneratePGPKeys, PGPEncryptFile and PGPDecryptFile run from scripts: what they report,
// the files they write (checked with pgpdump and GnuPG), what they refuse, and a large
// round trip in constant memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json.h"
#include "library/openpgp/armor.h"
#include "library/openpgp/message.h"
#include "library/openpgp/pgp_functions.h"
#include "support/process.h"
#include "support/script_job.h"
#include "support/script_text.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using testing::Js;
using testing::KeysOf;
using testing::Lines;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunScriptJob;
using testing::ScriptJobResult;
using testing::TempDir;

// Runs one library call from a script with console feedback; `seen` gets its result.
ScriptJobResult Call(const std::string& call) {
  return RunScriptJob("ConsoleFeedback = true; seen(String(" + call + "));");
}

std::string EncryptCall(const fs::path& in, const fs::path& out, const fs::path& pub, const fs::path& priv,
                        const char* function = "PGPEncryptFile") {
  return std::string(function) + "(" + Js(in) + ", " + Js(out) + ", " + Js(pub) + ", " + Js(priv) + ")";
}

std::string DecryptCall(const fs::path& in, const fs::path& out, const fs::path& pub, const fs::path& priv) {
  return EncryptCall(in, out, pub, priv, "PGPDecryptFile");
}

// The work files a call may have left in `folder`.
std::vector<std::string> WorkFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".part") found.push_back(entry.path().string());
  }
  return found;
}

// The binary inside an armored file, decoded by coreutils (independently of our reader).
std::string Dearmored(const fs::path& file, const fs::path& scratch) {
  fs::path out = scratch / "dearmored.bin";
  auto r = RunProcess(
      {"sh", "-c", "sed '/^-----/d;/^=/d;/^$/d' \"$0\" | base64 -d > \"$1\"", file.string(), out.string()},
      scratch);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ReadFile(out);
}

std::string Armored(const std::string& type, const std::string& binary) {
  openpgp::StringSink text;
  openpgp::ArmorWriter armor(text, type);
  EXPECT_EQ(armor.Begin(), "");
  EXPECT_EQ(armor.Write(openpgp::AsBytes(binary)), "");
  EXPECT_EQ(armor.Finish(), "");
  return text.data();
}

std::string Pseudorandom(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class OpenPgpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    keys_ = dir_->path() / "keys";
    fs::create_directories(keys_);
    for (const char* name : {"pair", "other"}) {
      ScriptJobResult r = Call("GeneratePGPKeys(\"" + std::string(name) + "\", " + Js(keys_) + ", 2048)");
      ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.stdout_text;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static fs::path Pub(const char* name = "pair") { return keys_ / (std::string(name) + ".pubkey"); }
  static fs::path Priv(const char* name = "pair") { return keys_ / (std::string(name) + ".privkey"); }

  static TempDir* dir_;
  static fs::path keys_;
  TempDir work_;
};
TempDir* OpenPgpTest::dir_ = nullptr;
fs::path OpenPgpTest::keys_;

// ---- key generation ------------------------------------------------------------------

TEST_F(OpenPgpTest, GenerateKeysReportsAndWritesBareUnprotectedKeyPackets) {
  ScriptJobResult r = Call("GeneratePGPKeys(\"new\", " + Js(work_.path()) + ", 2048)");
  ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.stdout_text;
  EXPECT_EQ(Lines(r.stdout_text), (std::vector<std::string>{"~~ GENERATE-PGP-KEYS [new]",
                                                            ":: PGP key-pair successfully generated"}));
  EXPECT_EQ(r.record.LogTail,
            (std::vector<std::string>{"GENERATE-PGP-KEYS [new]", "PGP key-pair successfully generated"}));
  ASSERT_EQ(r.log.size(), 1u);
  const OrderedJson& record = r.log[0];
  EXPECT_EQ(KeysOf(record), (std::vector<std::string>{"jobID", "method", "keyPairName", "directory", "bits",
                                                      "latency", "latency_human", "status", "message"}));
  EXPECT_EQ(record["method"], "GENERATE-PGP-KEYS");
  EXPECT_EQ(record["keyPairName"], "new");
  EXPECT_EQ(record["directory"], work_.path().string());
  EXPECT_EQ(record["bits"], 2048);
  EXPECT_EQ(record["status"], 200);
  EXPECT_EQ(record["message"], "PGP key-pair successfully generated");
  EXPECT_EQ(r.last_error, "null");  // untouched

  std::string pub = ReadFile(work_.path() / "new.pubkey"), priv = ReadFile(work_.path() / "new.privkey");
  EXPECT_TRUE(pub.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n")) << pub;
  EXPECT_TRUE(pub.ends_with("-----END PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_TRUE(priv.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n")) << priv;
  // The private key, unprotected by a pass phrase, is readable by its owner only.
  EXPECT_EQ(std::filesystem::status(work_.path() / "new.privkey").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // pgpdump reads the files on its own: exactly one key packet each, nothing encrypted.
  auto dump_pub = RunProcess({"pgpdump", (work_.path() / "new.pubkey").string()}, work_.path());
  auto dump_priv = RunProcess({"pgpdump", (work_.path() / "new.privkey").string()}, work_.path());
  ASSERT_EQ(dump_pub.exit_code, 0) << dump_pub.err;
  ASSERT_EQ(dump_priv.exit_code, 0) << dump_priv.err;
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count(dump_pub.out, "(tag "), 1u) << dump_pub.out;
  EXPECT_EQ(count(dump_pub.out, "Public Key Packet(tag 6)"), 1u);
  EXPECT_EQ(count(dump_pub.out, "RSA n(2048 bits)"), 1u);
  EXPECT_EQ(count(dump_pub.out, "RSA e(17 bits)"), 1u);  // 65537
  EXPECT_EQ(count(dump_priv.out, "(tag "), 1u) << dump_priv.out;
  EXPECT_EQ(count(dump_priv.out, "Secret Key Packet(tag 5)"), 1u);
  EXPECT_EQ(count(dump_priv.out, "RSA d("), 1u);  // in the clear: no pass phrase protects it
  EXPECT_EQ(count(dump_priv.out, "Checksum"), 1u);
  EXPECT_EQ(count(dump_priv.out, "Sym alg"), 0u);
  auto created = [](const std::string& dump) { return dump.substr(dump.find("creation time"), 50); };
  EXPECT_EQ(created(dump_pub.out), created(dump_priv.out));
}

TEST_F(OpenPgpTest, GenerateKeysFailures) {
  struct Case {
    std::string call, error;
  } cases[] = {
      {"GeneratePGPKeys('x', " + Js(work_.path()) + ", 512)",
       "Error generating RSA key: key size must be between 1024 and 16384 bits"},
      {"GeneratePGPKeys('x', " + Js(work_.path()) + ")",
       "Error generating RSA key: key size must be between 1024 and 16384 bits"},
      {"GeneratePGPKeys('x', " + Js(work_.path() / "missing") + ", 1024)",
       "Error writing private key to file: open " + (work_.path() / "missing/x.privkey").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    ScriptJobResult r = Call(c.call);
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"}) << c.call;
    EXPECT_EQ(r.last_error, c.error);
    EXPECT_EQ(Lines(r.stdout_text).back(), "!! ERROR: " + c.error);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], c.error);
  }
}

// ---- round trips -----------------------------------------------------------------------

TEST_F(OpenPgpTest, RoundTripsReportAndLeaveNoWorkFiles) {
  std::string mixed = Pseudorandom(600000, 1);
  for (int i = 0; i < 20000; ++i) mixed += "line " + std::to_string(i) + " of some text\r\n";
  struct Case {
    std::string name, content;
  } cases[] = {{"empty", ""}, {"small", "hello, world\n"}, {"mixed", mixed}};
  for (const Case& c : cases) {
    fs::path in = work_.Write(c.name + ".txt", c.content), enc = work_.path() / (c.name + ".asc"),
             out = work_.path() / (c.name + ".out");
    ScriptJobResult r =
        RunScriptJob("ConsoleFeedback = true; seen(String(" + EncryptCall(in, enc, Pub(), Priv()) +
                     ")); seen(String(" + DecryptCall(enc, out, Pub(), Priv()) + "));");
    ASSERT_EQ(r.seen, (std::vector<std::string>{"true", "true"})) << c.name << "\n" << r.stdout_text;
    EXPECT_EQ(ReadFile(out), c.content) << c.name;
    EXPECT_TRUE(ReadFile(enc).starts_with("-----BEGIN Message-----\n\n"));
    EXPECT_EQ(Lines(r.stdout_text),
              (std::vector<std::string>{
                  "~~ PGP-ENCRYPT [" + in.string() + "]", ":: File successfully encrypted",
                  "~~ PGP-DECRYPT [" + enc.string() + "]", ":: File successfully decrypted"}));
    ASSERT_EQ(r.log.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const OrderedJson& record = r.log[i];
      EXPECT_EQ(KeysOf(record),
                (std::vector<std::string>{"jobID", "method", "inFile", "outFile", "pubKey", "privKey",
                                          "latency", "latency_human", "status", "message"}));
      EXPECT_EQ(record["method"], i == 0 ? "PGP-ENCRYPT" : "PGP-DECRYPT");
      EXPECT_EQ(record["inFile"], (i == 0 ? in : enc).string());
      EXPECT_EQ(record["outFile"], (i == 0 ? enc : out).string());
      EXPECT_EQ(record["pubKey"], Pub().string());
      EXPECT_EQ(record["privKey"], Priv().string());
      EXPECT_EQ(record["status"], 200);
      EXPECT_EQ(record["message"], i == 0 ? "File successfully encrypted" : "File successfully decrypted");
    }
    EXPECT_EQ(WorkFiles(work_.path()), std::vector<std::string>{});
  }
}

// pgpdump sees one session key packet for our key, then the encrypted packet in parts.
TEST_F(OpenPgpTest, MessagePacketsAsPgpdumpSeesThem) {
  fs::path in = work_.Write("in.bin", Pseudorandom(200000, 2)), enc = work_.path() / "in.asc";
  ASSERT_EQ(Call(EncryptCall(in, enc, Pub(), Priv())).seen, std::vector<std::string>{"true"});
  fs::path bin = work_.path() / "in.pgp";
  std::ofstream(bin, std::ios::binary) << Dearmored(enc, work_.path());
  auto dump = RunProcess({"pgpdump", bin.string()}, work_.path());
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  std::vector<std::string> packets;
  for (const std::string& line : Lines(dump.out)) {
    if (line.starts_with("New:") || line.starts_with("Old:")) packets.push_back(line);
  }
  ASSERT_GE(packets.size(), 4u) << dump.out;
  EXPECT_EQ(packets[0].substr(0, 52), "New: Public-Key Encrypted Session Key Packet(tag 1)(");
  EXPECT_TRUE(packets[1].starts_with(
      "New: Symmetrically Encrypted and MDC Packet(tag 18)(65536 bytes) partial start"))
      << packets[1];
  EXPECT_TRUE(packets.back().ends_with("partial end")) << packets.back();
  for (std::size_t i = 2; i + 1 < packets.size(); ++i)
    EXPECT_EQ(packets[i], "New: \t(65536 bytes) partial continue");
  auto key_dump = RunProcess({"pgpdump", Pub().string()}, work_.path());
  EXPECT_NE(dump.out.find("New version(3)"), std::string::npos);
  EXPECT_NE(dump.out.find("Pub alg - RSA Encrypt or Sign(pub 1)"), std::string::npos);
  // The key ID is the fingerprint's tail; gpg prints the fingerprint in the next test.
  EXPECT_NE(dump.out.find("Key ID - 0x"), std::string::npos);
}

// GnuPG decrypts our message once it has our key. It imports no key without a user ID,
// so the test appends one (a bare User ID packet, accepted without self-signature).
TEST_F(OpenPgpTest, GnuPgDecryptsOurMessages) {
  fs::path home = work_.path() / "gnupg";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  fs::path key = work_.path() / "key.pgp";
  std::ofstream(key, std::ios::binary) << Dearmored(Priv(), work_.path()) << "\xCD\x04test";
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"gpg", "--homedir", home.string(), "--batch", "--allow-non-selfsigned-uid"});
    return RunProcess(args, work_.path());
  };
  auto imported = gpg({"--import", key.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;

  std::string text;
  for (int i = 0; i < 30000; ++i) text += "record " + std::to_string(i * 7919 % 100003) + "\n";
  for (const std::string& content : {std::string(), text}) {
    fs::path in = work_.Write("plain.txt", content), enc = work_.path() / "plain.asc";
    ASSERT_EQ(Call(EncryptCall(in, enc, Pub(), Priv())).seen, std::vector<std::string>{"true"});
    fs::path bin = work_.path() / "plain.pgp", out = work_.path() / "plain.gz";
    std::ofstream(bin, std::ios::binary) << Dearmored(enc, work_.path());
    fs::remove(out);
    auto decrypted = gpg({"-v", "--decrypt", "--output", out.string(), bin.string()});
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    EXPECT_NE(decrypted.err.find("CAST5 encrypted data"), std::string::npos) << decrypted.err;
    auto packets = gpg({"--list-packets", bin.string()});
    EXPECT_NE(packets.out.find(":pubkey enc packet: version 3, algo 1"), std::string::npos) << packets.out;
    EXPECT_NE(packets.out.find("mdc_method: 2"), std::string::npos);
    EXPECT_NE(packets.out.find("mode t (74), created 0, name=\"\""), std::string::npos);
    // The literal content is the gzip stream of the file. GnuPG drops CR octets from
    // text-mode literal data, so compare with our own reading of the message less those.
    std::string armored = ReadFile(enc), literal, error;
    openpgp::MemorySource source(armored);
    openpgp::ArmorReader armor(source);
    std::string type;
    ASSERT_EQ(armor.ReadHeader(type), "");
    std::optional<openpgp::KeyHolder> holder = openpgp::LoadKeyHolder(Pub(), Priv(), 0, error);
    ASSERT_TRUE(holder) << error;
    auto reader = openpgp::MessageReader::Open(armor, *holder, error);
    ASSERT_TRUE(reader) << error;
    std::vector<std::uint8_t> buffer(65536);
    while (std::size_t n = reader->Read(buffer, error))
      literal.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
    ASSERT_EQ(error, "");
    std::erase(literal, '\r');
    EXPECT_EQ(ReadFile(out), literal);
    if (content.empty()) {  // gzip's empty member has no CR: gunzip gives the file back
      auto gunzip = RunProcess({"gunzip", "-c", out.string()}, work_.path());
      EXPECT_EQ(gunzip.exit_code, 0) << gunzip.err;
      EXPECT_EQ(gunzip.out, "");
    }
  }
}

// ---- failures --------------------------------------------------------------------------

TEST_F(OpenPgpTest, FailuresReportTheirStepAndLeaveTheOutputAlone) {
  fs::path plain = work_.Write("plain.bin", Pseudorandom(150000, 3)), msg = work_.path() / "msg.asc";
  ASSERT_EQ(Call(EncryptCall(plain, msg, Pub(), Priv())).seen, std::vector<std::string>{"true"});
  std::string armored = ReadFile(msg), binary = Dearmored(msg, work_.path());
  std::string flipped = binary;
  flipped[binary.size() / 2] ^= 0x20;
  std::string bad_mdc = binary;
  bad_mdc.back() ^= 0x01;
  std::vector<std::string> lines = Lines(armored);
  std::string cut;
  for (std::size_t i = 0; i + 3 < lines.size(); ++i) cut += lines[i] + "\n";
  std::string standard = armored;
  for (const char* line : {"BEGIN Message", "END Message"}) {
    std::string replacement = std::string(line).replace(std::string(line).find("Message"), 7, "PGP MESSAGE");
    standard.replace(standard.find(line), std::string(line).size(), replacement);
  }
  std::string bad_char = armored;
  std::size_t at = armored.size() * 3 / 4;
  if (armored[at] == '\n') ++at;
  bad_char[at] ^= 0x01;  // changes the data; the checksum no longer fits

  fs::path missing = work_.path() / "missing";
  struct Case {
    std::string name, input;  // the input file's content for decryption; empty: encrypt `plain`
    std::string call_pub, call_priv;
    bool encrypt;
    std::string error;
  } cases[] = {
      {"other key pair", armored, Pub("other"), Priv("other"), false, "Error reading message"},
      {"standard armor type", standard, Pub(), Priv(), false, "Invalid message type"},
      {"cut-off armor", cut, Pub(), Priv(), false, "Error reading encrypted file"},
      {"flipped ciphertext byte", Armored("Message", flipped), Pub(), Priv(), false,
       "Error reading encrypted file"},
      {"changed MDC", Armored("Message", bad_mdc), Pub(), Priv(), false, "Error reading encrypted file"},
      {"changed armor character", bad_char, Pub(), Priv(), false, "Error reading encrypted file"},
      {"binary message", binary, Pub(), Priv(), false, "Error reading OpenPGP Armor: no armor found"},
      {"empty file", "", Pub(), Priv(), false, "Error reading OpenPGP Armor: no armor found"},
      {"missing private key", "", Pub(), missing, true, "Error creating entity for encryption"},
      {"missing public key", "", missing, Priv(), false, "Error creating entity for encryption"},
      {"key files swapped", "", Priv(), Pub(), true, "Error creating entity for encryption"},
      {"keys of two pairs", "", Pub(), Priv("other"), true, "Error creating entity for encryption"},
  };
  for (const Case& c : cases) {
    fs::path in = c.encrypt ? plain : work_.Write("case.asc", c.input);
    fs::path out = work_.Write("case.out", "previous content");
    ScriptJobResult r = Call(c.encrypt ? EncryptCall(in, out, c.call_pub, c.call_priv)
                                       : DecryptCall(in, out, c.call_pub, c.call_priv));
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"}) << c.name;
    EXPECT_EQ(r.last_error, c.error) << c.name;
    EXPECT_EQ(Lines(r.stdout_text).back(), "!! ERROR: " + c.error) << c.name;
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], c.error);
    EXPECT_EQ(ReadFile(out), "previous content") << c.name;
    EXPECT_EQ(WorkFiles(work_.path()), std::vector<std::string>{}) << c.name;
  }
  struct PathCase {
    std::string call, error;
  } paths[] = {
      {EncryptCall(missing, work_.path() / "x", Pub(), Priv()), "Error opening input file"},
      {DecryptCall(missing, work_.path() / "x", Pub(), Priv()), "Error opening input file"},
      {EncryptCall(plain, missing / "x", Pub(), Priv()), "Error creating output file"},
      {DecryptCall(msg, missing / "x", Pub(), Priv()), "Error creating output file"},
  };
  for (const PathCase& c : paths) {
    ScriptJobResult r = Call(c.call);
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"}) << c.call;
    EXPECT_EQ(r.last_error, c.error) << c.call;
    EXPECT_FALSE(fs::exists(work_.path() / "x"));
  }
}

// ---- size ------------------------------------------------------------------------------

std::int64_t StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
    if (fa.gcount() == 0) return true;
  }
}

// 256 MiB through both directions; the benchmark (bench/pgp_vs_gpg.sh) runs gigabytes.
// The peak resident memory of the whole test process may not grow by more than a few
// buffers while it runs.
TEST_F(OpenPgpTest, LargeFileRoundTripsInConstantMemory) {
  constexpr std::size_t kSize = 256u << 20;
  fs::path in = work_.path() / "large.bin", enc = work_.path() / "large.asc",
           out = work_.path() / "large.out";
  {
    std::ofstream file(in, std::ios::binary);
    std::string block = Pseudorandom(1 << 20, 4);
    for (std::size_t i = 0; i < kSize >> 20; ++i) {
      block[i % block.size()] ^= 1;  // no two MiB alike, half of them compressible
      if (i % 2 == 0) {
        file << block;
      } else {
        file << std::string(1 << 20, static_cast<char>('a' + i % 26)).replace(0, 64, block.substr(0, 64));
      }
    }
  }
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts the peak (VmHWM) at the current resident size
  }
  std::int64_t before = StatusKb("VmRSS:");
  ScriptJobResult r = RunScriptJob("seen(String(" + EncryptCall(in, enc, Pub(), Priv()) + ")); seen(String(" +
                                   DecryptCall(enc, out, Pub(), Priv()) + "));");
  std::int64_t peak = StatusKb("VmHWM:");
  ASSERT_EQ(r.seen, (std::vector<std::string>{"true", "true"})) << r.last_error;
  EXPECT_TRUE(SameFiles(in, out));
  EXPECT_GT(fs::file_size(enc), kSize / 2);
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 48 * 1024) << "peak grew from " << before << " KiB to " << peak << " KiB";
}

}  // namespace
}  // namespace ombrix::library

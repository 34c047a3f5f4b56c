// Key files as users hand them in: OpenSSH and PEM files written by ssh-keygen and PuTTY
// files written by puttygen, with and without pass phrases. No server is needed.
#include "remote/sftp/private_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>

#include "remote/sftp/ppk_key.h"
#include "sftp_test_support.h"
#include "support/temp_dir.h"

namespace ombrix::remote::sftp {
namespace {

using ::ombrix::testing::ReadFile;
using ::ombrix::testing::RunTool;
using ::ombrix::testing::TempDir;

constexpr char kPhrase[] = "correct horse";

// One RSA key in every form the tests need, all made once per test suite.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto& d = dir_->path();
    dir_->Write("phrase", kPhrase);
    RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", "rsa.pem"}, d);
    RunTool({"cp", "rsa.pem", "rsa_enc.pem"}, d);
    RunTool({"ssh-keygen", "-q", "-p", "-m", "PEM", "-P", "", "-N", kPhrase, "-f", "rsa_enc.pem"}, d);
    RunTool({"cp", "rsa.pem", "rsa_openssh"}, d);
    RunTool({"ssh-keygen", "-q", "-p", "-P", "", "-N", "", "-f", "rsa_openssh"}, d);
    RunTool({"cp", "rsa.pem", "rsa_openssh_enc"}, d);
    RunTool({"ssh-keygen", "-q", "-p", "-P", "", "-N", kPhrase, "-f", "rsa_openssh_enc"}, d);
    RunTool({"puttygen", "rsa.pem", "-O", "private", "--ppk-param", "version=2", "-o", "rsa.ppk"}, d);
    RunTool({"puttygen", "rsa.pem", "-O", "private", "--ppk-param", "version=2", "--new-passphrase", "phrase",
             "-o", "rsa_enc.ppk"},
            d);
    RunTool({"puttygen", "rsa.pem", "-O", "private", "--new-passphrase", "/dev/null", "-o", "rsa_v3.ppk"}, d);
    RunTool({"puttygen", "-t", "ed25519", "--ppk-param", "version=2", "--new-passphrase", "/dev/null", "-o",
             "ed25519.ppk"},
            d);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return (dir_->path() / name).string(); }
  static std::string Text(const std::string& name) { return ReadFile(dir_->path() / name); }

  static TempDir* dir_;
};
TempDir* KeyFiles::dir_ = nullptr;

EVP_PKEY* ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

TEST_F(KeyFiles, PuttyFilesYieldTheSameRsaKeyAsTheOriginal) {
  EVP_PKEY* original = ParsePem(Text("rsa.pem"));
  ASSERT_NE(original, nullptr);
  for (const auto& [file, phrase] : {std::pair{"rsa.ppk", ""}, std::pair{"rsa_enc.ppk", kPhrase}}) {
    Result<std::string> pem = PpkToPem(Text(file), phrase);
    ASSERT_TRUE(pem.ok()) << file << ": " << pem.error();
    EVP_PKEY* converted = ParsePem(*pem);
    ASSERT_NE(converted, nullptr) << file;
    EXPECT_EQ(EVP_PKEY_eq(original, converted), 1) << file;
    EVP_PKEY_free(converted);
  }
  EVP_PKEY_free(original);
}

TEST_F(KeyFiles, PuttyFileWithWindowsLineEndingsIsRead) {
  std::string text = Text("rsa_enc.ppk"), crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(PpkToPem(crlf, kPhrase).ok());
}

TEST_F(KeyFiles, BadPuttyFilesAreRefusedWithTheirReason) {
  std::string good = Text("rsa.ppk");
  std::string bad_mac = good;
  char& mac_digit = bad_mac[bad_mac.find("Private-MAC: ") + 13];
  mac_digit = mac_digit == '0' ? '1' : '0';
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("Comment: "), 9, "Comment: x");
  struct Case {
    const char* name;
    std::string text;
    std::string phrase;
    std::string error_part;
  } cases[] = {
      {"ed25519 key", Text("ed25519.ppk"), "", kPpkNotRsaText},
      {"format version 3", Text("rsa_v3.ppk"), "", "only version 2 is supported"},
      {"encrypted, no pass phrase", Text("rsa_enc.ppk"), "", "no pass phrase was given"},
      {"encrypted, wrong pass phrase", Text("rsa_enc.ppk"), "wrong", "wrong pass phrase"},
      {"MAC altered", bad_mac, "", "MAC check failed"},
      {"comment altered", tampered_comment, "", "MAC check failed"},
      {"truncated", good.substr(0, good.size() / 2), "", "damaged"},
      {"not a PuTTY file", Text("rsa.pem"), "", "not a PuTTY private key file"},
  };
  for (const auto& c : cases) {
    Result<std::string> pem = PpkToPem(c.text, c.phrase);
    ASSERT_FALSE(pem.ok()) << c.name;
    EXPECT_EQ(pem.status().code(), Errc::kKeyFile) << c.name;
    EXPECT_NE(pem.error().find(c.error_part), std::string::npos) << c.name << ": " << pem.error();
  }
}

TEST_F(KeyFiles, NotRsaRefusalIsWordedExactly) {
  Result<PrivateKey> key = LoadPrivateKey(Path("ed25519.ppk"), "");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "The provided key doesn't appear to be in RSA format");
}

// Pass phrases must fit the file: an unneeded one and a missing one are both mistakes.
TEST_F(KeyFiles, PassPhraseMustFitTheFile) {
  struct Case {
    const char* file;
    std::string phrase;
    bool loads;
    const char* error_part;
  } cases[] = {
      {"rsa_openssh", "", true, ""},
      {"rsa_openssh", kPhrase, false, "not encrypted, but a pass phrase was given"},
      {"rsa_openssh_enc", kPhrase, true, ""},
      {"rsa_openssh_enc", "", false, "encrypted and no pass phrase"},
      {"rsa_openssh_enc", "wrong", false, "wrong pass phrase"},
      {"rsa.pem", "", true, ""},
      {"rsa.pem", kPhrase, false, "not encrypted, but a pass phrase was given"},
      {"rsa_enc.pem", kPhrase, true, ""},
      {"rsa_enc.pem", "", false, "encrypted and no pass phrase"},
      {"rsa_enc.pem", "wrong", false, "wrong pass phrase"},
      {"rsa.ppk", "", true, ""},
      {"rsa_enc.ppk", kPhrase, true, ""},
      {"rsa_enc.ppk", "", false, "no pass phrase was given"},
      {"rsa_enc.ppk", "wrong", false, "wrong pass phrase"},
  };
  for (const auto& c : cases) {
    Result<PrivateKey> key = LoadPrivateKey(Path(c.file), c.phrase);
    EXPECT_EQ(key.ok(), c.loads) << c.file << " with \"" << c.phrase << "\": " << key.error();
    if (key.ok()) {
      EXPECT_EQ(key->type(), "ssh-rsa") << c.file;
    } else {
      EXPECT_EQ(key.status().code(), Errc::kKeyFile) << c.file;
      EXPECT_NE(key.error().find(c.error_part), std::string::npos) << c.file << ": " << key.error();
    }
  }
}

TEST_F(KeyFiles, ExtensionChoosesTheReaderWhateverItsCase) {
  TempDir dir;
  std::string ppk = Text("rsa.ppk");
  EXPECT_TRUE(LoadPrivateKey(dir.Write("upper.PPK", ppk).string(), "").ok());
  EXPECT_TRUE(LoadPrivateKey(dir.Write("dotted.name.Ppk", ppk).string(), "").ok());
  // A PuTTY file under another extension goes to the OpenSSH reader, which cannot read it;
  // a dot in a folder name is no extension.
  Result<PrivateKey> misnamed = LoadPrivateKey(dir.Write("key.txt", ppk).string(), "");
  ASSERT_FALSE(misnamed.ok());
  EXPECT_NE(misnamed.error().find("OpenSSH or PEM"), std::string::npos) << misnamed.error();
  EXPECT_FALSE(LoadPrivateKey(dir.Write("folder.ppk/key", ppk).string(), "").ok());
  EXPECT_TRUE(LoadPrivateKey(dir.Write("folder.ppk/key", Text("rsa_openssh")).string(), "").ok());
}

TEST_F(KeyFiles, MissingFileIsTold) {
  std::string missing = Path("no-such-key");
  Result<PrivateKey> key = LoadPrivateKey(missing, "");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.status().code(), Errc::kKeyFileNotFound);
  EXPECT_EQ(key.error(), "key file not found [" + missing + "]");
}

}  // namespace
}  // namespace ombrix::remote::sftp

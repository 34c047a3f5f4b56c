/*
 * Loads a private key from disk into a libssh key owned by PrivateKey. LoadPrivateKey checks the
 * file's kind and size, reads it, and lets the extension choose the path: a .ppk file is converted
 * by PpkToPem and the resulting PEM imported, while any other file goes to ImportOpenSshKey. The
 * file text and the converted PEM sit in SecretText, whose destructor wipes them on error returns
 * too.
 */
#include "remote/sftp/private_key.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "remote/sftp/ppk_key.h"

namespace ombrix::remote::sftp {
namespace {

// Key files are a few KiB; anything much larger is not one.
constexpr std::uintmax_t kMaxKeyFileSize = 1024 * 1024;

// Text that holds key material: wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// libssh asks this for a pass phrase when the key is encrypted and none was passed. It
// only notes the question and declines, which also keeps OpenSSL from prompting on a
// terminal.
int NotePassphraseQuestion(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// The directory part is cut off first, so the dot in "/keys.ppk/id_rsa" does not count, while
// "/keys/ID.PPK" matches. The length test must precede std::equal, which reads as many characters
// of ".ppk" as the extension has.
bool HasPpkExtension(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = name.substr(dot);
  return extension.size() == 4 && std::equal(extension.begin(), extension.end(), ".ppk", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Status ReadKeyFile(const std::string& path, SecretText& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return Status(Errc::kKeyFileNotFound, "key file not found [" + path + "]");
    return Status(Errc::kKeyFile, "cannot read key file [" + path + "]: " + std::strerror(errno));
  }
  // Refused before opening, because reading a pipe or a device could block or never end.
  if (!S_ISREG(info.st_mode)) return Status(Errc::kKeyFile, "key file [" + path + "] is not a file");
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxKeyFileSize) {
    return Status(Errc::kKeyFile, "key file [" + path + "] is too large to be a key file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(Errc::kKeyFile, "cannot read key file [" + path + "]: " + std::strerror(errno));
  out.text.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return Status(Errc::kKeyFile, "cannot read key file [" + path + "]");
  return Status();
}

}  // namespace

// Copies of a PrivateKey share one libssh key, and the last of them to go frees it.
PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key, [](ssh_key_struct* k) { ssh_key_free(k); }) {}

std::string PrivateKey::type() const {
  if (!key_) return {};
  const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return name ? name : "";
}

Result<PrivateKey> ImportOpenSshKey(const std::string& text, std::string_view passphrase) {
  // First without a pass phrase: that tells whether the key is encrypted at all.
  bool asked = false;
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, NotePassphraseQuestion, &asked, &key) == SSH_OK) {
    // Ownership is taken before the pass-phrase test, so a refused key is freed as well.
    PrivateKey loaded(key);
    if (!passphrase.empty()) {
      return Status(Errc::kKeyFile, "the key file is not encrypted, but a pass phrase was given");
    }
    return loaded;
  }
  // No pass phrase was asked for, so encryption is not what stopped the import.
  if (!asked) return Status(Errc::kKeyFile, "the key file holds no private key in OpenSSH or PEM format");
  if (passphrase.empty())
    return Status(Errc::kKeyFile, "the key file is encrypted and no pass phrase was given");
  // libssh needs a NUL-terminated string, which a string_view need not be. The copy is wiped
  // before the result is tested, so this happens on success and failure alike.
  std::string phrase(passphrase);
  int rc = ssh_pki_import_privkey_base64(text.c_str(), phrase.c_str(), nullptr, nullptr, &key);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (rc != SSH_OK)
    return Status(Errc::kKeyFile, "wrong pass phrase for the key file (or the file is damaged)");
  return PrivateKey(key);
}

Result<PrivateKey> LoadPrivateKey(const std::string& path, std::string_view passphrase) {
  SecretText file;
  if (Status read = ReadKeyFile(path, file); !read.ok()) return read;
  if (!HasPpkExtension(path)) return ImportOpenSshKey(file.text, passphrase);
  Result<std::string> pem = PpkToPem(file.text, passphrase);
  if (!pem.ok()) return pem.status();
  SecretText converted{std::move(pem).value()};
  ssh_key key = nullptr;
  bool asked = false;
  // The converted PEM is unencrypted, so no pass phrase is passed. The callback is there only to
  // decline if one is asked for, and `asked` is not read afterwards.
  if (ssh_pki_import_privkey_base64(converted.text.c_str(), nullptr, NotePassphraseQuestion, &asked, &key) !=
      SSH_OK) {
    return Status(Errc::kKeyFile, "the RSA key of the PuTTY key file could not be used");
  }
  return PrivateKey(key);
}

}  // namespace ombrix::remote::sftp

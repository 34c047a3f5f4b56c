/*
 * Builds a P-256 key and a matching self-signed certificate in memory, then writes both as PEM
 * files. EnsureServiceCertificate drives the steps: it looks for existing files, prepares the
 * folders, has MakeCertificate fill in and sign the certificate, encodes both parts, and only then
 * touches the target files. OpenSSL objects live in owning handles, so early returns free them.
 * Failures come back as text in the outcome.
 */
#include "api/self_signed_cert.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/openssl_handles.h"
#include "core/unique_fd.h"
#include "core/write_all.h"

namespace ombrix::api {
namespace {

namespace fs = std::filesystem;

using X509ExtensionHandle = std::unique_ptr<X509_EXTENSION, ossl::Deleter<X509_EXTENSION_free>>;

constexpr long kBackdateSeconds = 3600;  // clocks a little behind still accept it

// Reports the oldest queued OpenSSL error and drops the rest, so they can't be blamed on a later
// call. With an empty queue the result is `what` alone.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// Passing `cert` as both issuer and subject makes it self-issued. The "hash" value is computed
// from the certificate's public key, so the key must be set first. X509_add_ext stores a copy, and
// `ext` still frees its own.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtensionHandle ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A random positive 127-bit serial number.
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clears the sign bit: 0xff becomes 0x7f, so the DER integer needs no extra leading zero byte.
  bytes[0] &= 0x7f;
  ossl::Bignum number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

ossl::Cert MakeCertificate(EVP_PKEY* key) {
  ossl::Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get())) return {};
  // Both times count from now, one 3600 seconds back and the other 3650 days ahead.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kSelfSignedValidityDays, 0, nullptr)) {
    return {};
  }
  // `name` belongs to the certificate and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("Quendrall Ombrix!"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text("localhost"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return {};
  }
  // No key usage extension: a self-signed leaf without keyCertSign would not count as
  // its own issuer when a client trusts it directly.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    return {};
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return {};
  return cert;
}

std::optional<std::string> KeyPem(EVP_PKEY* key) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns `data`, so the text is copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> CertificatePem(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Creates `file` (never replacing one) with `mode` and writes `text`; empty on
// success, else why not, with nothing left behind.
std::string WriteNewFile(const fs::path& file, const std::string& text, mode_t mode) {
  // O_EXCL makes creation itself the check: a file that appeared since Exists looked is refused.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return "cannot create " + file.string() + ": " + std::strerror(errno);
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || fd.Close() != 0) {
    // The message is built before unlink, which may change errno.
    std::string error = "cannot write " + file.string() + ": " + std::strerror(errno);
    ::unlink(file.c_str());
    return error;
  }
  return {};
}

// Links aren't followed, so a dangling link counts as existing.
bool Exists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

}  // namespace

SelfSignedOutcome EnsureServiceCertificate(const fs::path& cert_file, const fs::path& key_file) {
  if (Exists(cert_file) || Exists(key_file)) return {};
  for (const fs::path& file : {cert_file, key_file}) {
    std::error_code ec;
    // A bare file name has no parent, and creating an empty path would fail.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return {false, "cannot create " + file.parent_path().string() + ": " + ec.message()};
  }
  ossl::PKey key(EVP_EC_gen("P-256"));
  if (!key) return {false, OpenSslError("cannot generate a key")};
  ossl::Cert cert = MakeCertificate(key.get());
  if (!cert) return {false, OpenSslError("cannot make a certificate")};
  std::optional<std::string> key_pem = KeyPem(key.get());
  std::optional<std::string> cert_pem = CertificatePem(cert.get());
  if (!key_pem || !cert_pem) return {false, OpenSslError("cannot encode the certificate")};
  std::string error = WriteNewFile(key_file, *key_pem, 0600);
  if (!error.empty()) return {false, error};
  error = WriteNewFile(cert_file, *cert_pem, 0644);
  // A key left alone would make the next start return early, without a certificate.
  if (!error.empty()) {
    ::unlink(key_file.c_str());
    return {false, error};
  }
  return {true, {}};
}

}  // namespace ombrix::api

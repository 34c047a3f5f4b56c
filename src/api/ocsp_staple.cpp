/*
 * Obtains an OCSP answer for the first certificate of a PEM chain, ready to be stapled. The chain
 * is split into DER blocks, the first two are parsed as certificate and issuer, and a request
 * built from the pair is posted to the responder the certificate names. The answer is kept only if
 * it parses and has an entry for that certificate. Each step that fails ends the work with its own
 * warning text instead of an exception. OpenSSL objects are held in owning pointers, so the early
 * returns free them.
 */
#include "api/ocsp_staple.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "core/http_client.h"
#include "core/openssl_handles.h"

namespace ombrix::api {
namespace {

using ossl::Deleter;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = ossl::Cert;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;

// The counterpart of X509_get1_ocsp: it frees the strings together with the stack that holds them.
void FreeStrings(STACK_OF(OPENSSL_STRING) * list) { X509_email_free(list); }
using StringsPtr = std::unique_ptr<STACK_OF(OPENSSL_STRING), Deleter<FreeStrings>>;

// The DER bytes of every CERTIFICATE block of a PEM file, in file order.
std::vector<std::string> CertificateBlocks(const std::filesystem::path& file) {
  // Stays empty when the file cannot be opened, which the caller treats like a file without
  // certificates.
  std::vector<std::string> blocks;
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return blocks;
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    // Other blocks, such as a private key in the same file, are skipped but still have to be freed
    // below.
    if (std::string_view(name) == PEM_STRING_X509) blocks.emplace_back(reinterpret_cast<char*>(data), len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Left in this thread's error queue, it could be taken for the failure of a later TLS call.
  ERR_clear_error();  // the end of the file shows as a "no start line" error
  return blocks;
}

X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed; if p is not at the end, bytes follow the certificate and
  // the block is refused.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// The DER request about `cert` issued by `issuer`: SHA-1 identifiers, no nonce (what
// responders and their caches expect of a plain request).
std::optional<std::string> BuildRequest(X509* cert, X509* issuer) {
  RequestPtr request(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
  // On success the request owns id and frees it, which is why id is a plain pointer here.
  if (!request || !id || !OCSP_request_add0_id(request.get(), id)) {
    OCSP_CERTID_free(id);  // still ours: the request did not take it
    return std::nullopt;
  }
  // The first call only measures. The second writes into the buffer and advances out, so der
  // itself must not be used as the cursor.
  int len = i2d_OCSP_REQUEST(request.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_OCSP_REQUEST(request.get(), &out) != len) return std::nullopt;
  return der;
}

std::chrono::system_clock::time_point TimePoint(const ASN1_GENERALIZEDTIME* time) {
  std::tm tm{};
  // Null is tested first because ASN1_TIME_to_tm takes a null time to mean the current time. A
  // response without nextUpdate thus gets max(), that is, no expiry.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The expiry of `der` when it is a successful OCSP response that speaks about `cert`.
// The signature is left to the clients, which check it against their own trust.
std::optional<std::chrono::system_clock::time_point> UsableUntil(const std::string& der, X509* cert,
                                                                 X509* issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return std::nullopt;
  BasicPtr basic(OCSP_response_get1_basic(response.get()));
  // The identifier must use the same hash as the one in BuildRequest, or the lookup below would
  // not find the entry the responder sent back.
  CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
  if (!basic || !id) return std::nullopt;
  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next_update = nullptr;
  // Only the presence of an entry is required; the status it reports is left for the client to
  // read. The times returned point into basic and are not freed here.
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &this_update, &next_update) !=
      1) {
    return std::nullopt;
  }
  return TimePoint(next_update);
}

OcspStaple Warning(std::string_view text) {
  OcspStaple staple;
  staple.warning = text;
  return staple;
}

}  // namespace

OcspStaple FetchOcspStaple(const std::filesystem::path& chain_file, std::chrono::milliseconds timeout) {
  std::vector<std::string> blocks = CertificateBlocks(chain_file);
  X509Ptr cert = blocks.empty() ? nullptr : ParseCertificate(blocks[0]);
  if (!cert) return Warning(kOcspBadCertificate);
  StringsPtr responders(X509_get1_ocsp(cert.get()));
  // A chain with a single certificate ends here too, so blocks[1] exists below.
  if (!responders || sk_OPENSSL_STRING_num(responders.get()) == 0 || blocks.size() < 2) {
    return Warning(kOcspNoResponderOrIssuer);
  }
  X509Ptr issuer = ParseCertificate(blocks[1]);
  if (!issuer) return Warning(kOcspBadIssuer);
  std::optional<std::string> request = BuildRequest(cert.get(), issuer.get());
  if (!request) return Warning(kOcspRequestNotBuilt);

  HttpResponse answer;
  try {
    answer = Perform({.method = "POST",
                      .url = sk_OPENSSL_STRING_value(responders.get(), 0),
                      .headers = {{"Content-Type", "application/ocsp-request"}},
                      .body = *request,
                      .timeout = timeout});
  } catch (const HttpError&) {
    return Warning(kOcspPostFailed);
  }
  std::optional<std::chrono::system_clock::time_point> until;
  // Any status but 200 leaves until empty and gives the same warning as an unusable body.
  if (answer.status == 200) until = UsableUntil(answer.body, cert.get(), issuer.get());
  if (!until) return Warning(kOcspBadResponse);
  return OcspStaple{.response = std::move(answer.body), .valid_until = *until, .warning = {}};
}

}  // namespace ombrix::api

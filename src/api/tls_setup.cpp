#include "api/tls_setup.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace ombrix::api {
namespace {

// ALPN's wire form: each protocol name preceded by its length.
constexpr unsigned char kAlpnProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The most recent OpenSSL error as text, after `what`; the error queue is emptied.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_peek_last_error();
  std::string text = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, kAlpnProtocols, sizeof kAlpnProtocols, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SendStaple(SSL* ssl, void* arg) {
  const auto* staple = static_cast<const OcspStaple*>(arg);
  if (!staple || staple->response.empty() || std::chrono::system_clock::now() >= staple->valid_until) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // The connection frees the copy it is given.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(staple->response.size()));
  if (!copy) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(copy, staple->response.data(), staple->response.size());
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple->response.size()));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string LoadServerCertificate(SSL_CTX* ctx, const std::filesystem::path& chain_file,
                                  const std::filesystem::path& key_file) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1) {
    return OpenSslError("cannot load the certificate chain " + chain_file.string());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSslError("cannot load the private key " + key_file.string());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSslError("the private key " + key_file.string() + " does not match the certificate");
  }
  return {};
}

std::string ApplyServerTlsParameters(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return OpenSslError("cannot set the TLS protocol versions");
  }
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherSuites) != 1)
    return OpenSslError("cannot set the TLS 1.2 suites");
  if (SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) != 1)
    return OpenSslError("cannot set the TLS 1.3 suites");
  if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1)
    return OpenSslError("cannot set the TLS groups");
  // The server's order decides among the suites and groups both sides support;
  // renegotiation and TLS compression stay off.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  return {};
}

void AttachOcspStaple(SSL_CTX* ctx, const OcspStaple* staple) {
  // SSL_CTX_set_tlsext_status_cb without its C cast: OpenSSL stores callbacks of every
  // kind as a plain function pointer.
  SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB, reinterpret_cast<void (*)()>(&SendStaple));
  SSL_CTX_set_tlsext_status_arg(ctx, const_cast<OcspStaple*>(staple));
}

}  // namespace ombrix::api

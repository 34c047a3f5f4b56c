// The TLS parameters of the HTTPS service, set directly on an OpenSSL server context.
//
//   protocols      TLS 1.2 and TLS 1.3; nothing older
//   TLS 1.2 suites ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-AES128-GCM-SHA256,
//                  ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-RSA-AES256-GCM-SHA384,
//                  ECDHE-ECDSA-AES256-GCM-SHA384 (which of them a handshake can use
//                  depends on the certificate's key type)
//   TLS 1.3 suites the standard three
//   groups         X25519, P-256, P-384, P-521, preferred in this order
//   ALPN           "http/1.1"; a client offering only other protocols gets no ALPN answer
//   clients        no client certificate is requested
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <string>

#include "api/ocsp_staple.h"

namespace ombrix::api {

// TLS 1.2 cipher suites in OpenSSL's names, in the order the server prefers them.
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

// Loads the PEM certificate chain (the service certificate first) and the PEM private
// key into `ctx` and checks that they belong together. Empty on success, else why not.
std::string LoadServerCertificate(SSL_CTX* ctx, const std::filesystem::path& chain_file,
                                  const std::filesystem::path& key_file);

// Sets the protocol floor, the suites, the groups, ALPN and the client-certificate
// rule listed above. Empty on success, else why not.
std::string ApplyServerTlsParameters(SSL_CTX* ctx);

// Sends `staple` to every client that asks for the certificate's status, until the
// staple's own expiry. An empty staple is never sent.
// REQUIRES: `staple` outlives `ctx` and every connection made from it.
void AttachOcspStaple(SSL_CTX* ctx, const OcspStaple* staple);

}  // namespace ombrix::api

/*
 * Turns OpenSSL's queued errors into text and builds the shared library context holding the legacy
 * ciphers.
 */
#include "library/openpgp/ossl.h"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace ombrix::openpgp::ossl {

std::string LastError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

OSSL_LIB_CTX* LegacyContext() {
  // Initialised once, even with concurrent callers. A failure is kept as null too, so loading is
  // not tried again.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return ctx;
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      ERR_clear_error();
      OSSL_LIB_CTX_free(ctx);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return ctx;
  }();
  return context;
}

}  // namespace ombrix::openpgp::ossl

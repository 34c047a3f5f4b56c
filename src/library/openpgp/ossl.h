// Owning handles for the OpenSSL objects of the OpenPGP layers, and the library context
// that offers CAST5 (OpenSSL 3 keeps it in its "legacy" provider).
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/openssl_handles.h"

namespace ombrix::openpgp::ossl {

using ::ombrix::ossl::Bignum;
using ::ombrix::ossl::BnCtx;
using ::ombrix::ossl::Cipher;
using ::ombrix::ossl::CipherCtx;
using ::ombrix::ossl::MdCtx;
using ::ombrix::ossl::ParamBld;
using ::ombrix::ossl::Params;
using ::ombrix::ossl::PKey;
using ::ombrix::ossl::PKeyCtx;

inline Bignum ToBn(std::string_view magnitude) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                          static_cast<int>(magnitude.size()), nullptr));
}

inline std::string FromBn(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The text of OpenSSL's most recent error (and clears the queue), or `fallback`.
std::string LastError(const char* fallback);

// A library context with the "default" and "legacy" providers, made once per process;
// null when the legacy provider is missing. Only the ciphers of OpenPGP are fetched from
// it, so the rest of the program keeps OpenSSL's default set of algorithms.
OSSL_LIB_CTX* LegacyContext();

}  // namespace ombrix::openpgp::ossl

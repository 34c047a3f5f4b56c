/*
 * Binds the OpenPGP key generation, encryption and decryption functions to the names by which
 * scripts call them.
 */
#include "library/library.h"
#include "library/openpgp/pgp_functions.h"
#include "script/binding.h"

namespace ombrix::library {

void InstallOpenPgp(script::Binder& bind) {
  bind.Function("GeneratePGPKeys", &GeneratePGPKeys)
      .Function("PGPEncryptFile", &PGPEncryptFile)
      .Function("PGPDecryptFile", &PGPDecryptFile);
}

}  // namespace ombrix::library

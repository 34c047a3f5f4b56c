// The OpenPGP script functions: GeneratePGPKeys writes an RSA key pair as two armored
// key files (bare version 4 key packets, the secret key unprotected), PGPEncryptFile
// encrypts a file for such a pair and PGPDecryptFile decrypts it again. A message is
// armored with the block type "Message"; its literal content is the gzip (level 9)
// compression of the file (message.h has the packet layout).
//
// Each function reports by the library's convention (script/reporting.h): an
// announcement, then a success line or "!! ERROR: " with the error text, `LastError` on
// failure and one program-log record. The error texts are fixed per step; the causes
// behind them are not told apart.
//
// Encryption and decryption stream in fixed-size buffers whatever the size of the file.
// They write to a work file beside the output ("<output>.<random>.part") that replaces
// the output only once the whole message was written or read and verified (armor
// checksum, modification detection code, end of the gzip stream); a failed call removes
// the work file and leaves the output as it was. A halt of the job ends them between
// two blocks with the halt text.
//
// Thread-safety: run on the job's script thread.
#pragma once

#include <cstdint>
#include <string>

#include "script/job_context.h"

namespace ombrix::library {

// "GENERATE-PGP-KEYS": writes `folder`/`name`.privkey and `folder`/`name`.pubkey (0666
// before the umask). `bits` from 1024 to 16384.
bool GeneratePGPKeys(script::JobContext& job, const std::string& name, const std::string& folder,
                     std::int64_t bits);

// "PGP-ENCRYPT" and "PGP-DECRYPT". Both key files are read in both directions.
bool PGPEncryptFile(script::JobContext& job, const std::string& input, const std::string& output,
                    const std::string& public_key, const std::string& private_key);
bool PGPDecryptFile(script::JobContext& job, const std::string& input, const std::string& output,
                    const std::string& public_key, const std::string& private_key);

}  // namespace ombrix::library

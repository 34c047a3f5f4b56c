// On-the-fly encryption of transfers in the DARE package format: a reader that yields the
// encrypted form of a plain source (uploads) and a writer that takes an encrypted stream and
// passes the plain bytes on to a sink (downloads). Both wrap the next link of a transfer
// chain and hold one package buffer (64 KiB of payload), whatever the size of the stream.
//
// The 256-bit key is the SHA-256 digest of the key text. The reader writes DARE 2.0 with
// AES-256-GCM when the processor has AES instructions and ChaCha20-Poly1305 otherwise; the
// writer reads DARE 1.0 and 2.0 with either cipher and passes on only authenticated bytes.
// A damaged, truncated, reordered or over-long stream, or a wrong key, fails the Write or the
// Close with an error text that starts with "DARE: ".
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "remote/io/streams.h"

namespace ombrix::remote {

// Reads `source` to its end and yields it as one DARE 2.0 stream (an empty source yields
// nothing). Closing the reader closes `source`.
std::unique_ptr<ByteReader> NewEncryptProxyReader(std::unique_ptr<ByteReader> source,
                                                  const std::string& key_text);

// Accepts a DARE stream and writes its plain bytes to `sink`, package by package, each only
// after it passed authentication. REQUIRES: Close() after the last Write: it reports a
// stream that ends early (no final package, or inside a package) and closes `sink`.
std::unique_ptr<ByteWriter> NewDecryptProxyWriter(std::unique_ptr<ByteWriter> sink,
                                                  const std::string& key_text);

}  // namespace ombrix::remote

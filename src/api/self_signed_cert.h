// The service's certificate on its first start: when neither the certificate file nor
// the key file exists, `ombrix serve` makes a self-signed certificate so that the
// service answers over TLS at once. An existing file is never replaced.
//
// The certificate: EC P-256 key, subject CN=localhost, names localhost, 127.0.0.1 and
// ::1, valid for ten years from an hour ago, not a CA, for server authentication. The
// key file is created with mode 0600, the certificate with 0644 (both less the umask).
#pragma once

#include <filesystem>
#include <string>

namespace ombrix::api {

inline constexpr int kSelfSignedValidityDays = 3650;

struct SelfSignedOutcome {
  bool created = false;  // both files were written
  std::string error;     // why they could not be (nothing is left behind then)
};

// Writes a new key and self-signed certificate to `key_file` and `cert_file` when
// neither exists (missing folders are created). When either exists, nothing happens.
SelfSignedOutcome EnsureServiceCertificate(const std::filesystem::path& cert_file,
                                           const std::filesystem::path& key_file);

}  // namespace ombrix::api

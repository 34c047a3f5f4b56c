// The OCSP staple of the service's certificate, fetched once at start-up: the
// certificate's own OCSP responder is asked about it, and the answer is handed to
// every TLS client that asks for the certificate's status, saving that client a
// round trip to the responder.
//
// Without a staple the service still runs; the reason is one of the warning texts
// below, for the caller to log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::api {

inline constexpr std::string_view kOcspBadCertificate = "could not extract Certificate parts";
inline constexpr std::string_view kOcspNoResponderOrIssuer =
    "certificate chain does not contain OCSP or Issuer Certificate";
inline constexpr std::string_view kOcspBadIssuer = "cannot parse Issuer Certificate";
inline constexpr std::string_view kOcspRequestNotBuilt = "cannot create OCSP request";
inline constexpr std::string_view kOcspPostFailed = "failed to POST OCSP request";
inline constexpr std::string_view kOcspBadResponse = "failed to read OCSP response";

struct OcspStaple {
  // The responder's answer exactly as received (DER); empty when there is no staple.
  std::string response;
  // The answer's own expiry (its nextUpdate); after it the staple is no longer sent.
  std::chrono::system_clock::time_point valid_until = std::chrono::system_clock::time_point::max();
  // Why there is no staple: one of the texts above; empty when there is one.
  std::string warning;
};

// Reads the PEM certificate chain at `chain_file` (the service certificate first, its
// issuer second), asks the first OCSP responder named by the certificate with an HTTP
// POST of a request for the pair, and keeps the answer when it arrived with status 200
// and is a successful OCSP response about this certificate. The exchange with the
// responder is bounded by `timeout`.
OcspStaple FetchOcspStaple(const std::filesystem::path& chain_file, std::chrono::milliseconds timeout);

}  // namespace ombrix::api

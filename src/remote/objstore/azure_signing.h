// Shared Key authorisation of Azure Blob Storage: the string to sign of a request (its
// verb, the standard headers that take part, the canonicalised x-ms- headers and the
// canonicalised resource) and the "SharedKey <account>:<signature>" header value, the
// signature being the base64 HMAC-SHA256 of that string under the decoded account key.
//
// The canonicalised resource is "/" + account + the request's URI path as sent (so on an
// endpoint whose path starts with the account, as the storage emulator's, the account
// appears twice), then one "\n<name>:<value>" line per query parameter, names in lower
// case and sorted, values decoded, several values of one name joined by ",".
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "remote/objstore/sigv4.h"

namespace ombrix::remote::objstore {

// The service version every request names (x-ms-version).
inline constexpr const char* kAzureVersion = "2023-11-03";

struct AzureSigningRequest {
  std::string method;
  std::string encoded_path;  // as in the URL: "/account/container/blob%20name"
  QueryParams query;         // raw names and values
  HttpHeaders headers;       // every header sent, apart from Authorization
  std::string account;
};

std::string AzureStringToSign(const AzureSigningRequest& request);

// The Authorization header value; `key` is the decoded account key.
std::string AzureAuthorization(const AzureSigningRequest& request, std::string_view key);

// "Tue, 15 Dec 2026 10:00:00 GMT", the form of x-ms-date.
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace ombrix::remote::objstore

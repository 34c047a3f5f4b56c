// What every libcurl exchange of the program sets the same way: the one-time library
// set-up, certificate verification and time limits. Shared by the HTTP client and the
// mail client so that both verify and time out alike.
//
// Thread-safety: GlobalInit may be called from any thread; the setters touch only the
// handle they are given.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace ombrix::curl {

// libcurl's process-wide set-up, done once.
void GlobalInit();

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A new easy handle (after GlobalInit); null when libcurl has no memory for one.
EasyHandle NewEasyHandle();

struct Verification {
  bool verify_peer = true;  // the certificate chain and the host name
  std::string ca_file;      // when set: trust the authorities in this PEM file instead of the system's
  bool also_system_authorities = false;  // with ca_file: trust the system's authorities too
};

void SetVerification(CURL* handle, const Verification& verification);

struct TimeLimits {
  std::chrono::milliseconds total{0};    // the whole exchange; 0: no limit
  std::chrono::milliseconds connect{0};  // 0: libcurl's default
  std::chrono::seconds stall{0};         // a transfer that moves no byte for this long fails; 0: off
};

void SetTimeLimits(CURL* handle, const TimeLimits& limits);

}  // namespace ombrix::curl

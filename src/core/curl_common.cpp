/*
 * Applies one set of TLS and timeout rules to libcurl handles. The setters write options into a
 * handle the caller owns; an option they skip keeps whatever value the handle already had, which
 * matters when a handle is reused without a reset.
 */
#include "core/curl_common.h"

#include <mutex>

namespace ombrix::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EasyHandle NewEasyHandle() {
  GlobalInit();
  return {curl_easy_init(), curl_easy_cleanup};
}

void SetVerification(CURL* handle, const Verification& verification) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verification.verify_peer ? 1L : 0L);
  // 2 makes libcurl match the certificate's name against the host.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verification.verify_peer ? 2L : 0L);
  if (!verification.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, verification.ca_file.c_str());
    // The system's authorities stay trusted through their hashed folder.
    if (verification.also_system_authorities) curl_easy_setopt(handle, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
}

void SetTimeLimits(CURL* handle, const TimeLimits& limits) {
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.connect.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  if (limits.stall.count() > 0) {
    // Stalled means averaging under 1 byte per second for the whole period.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  }
}

}  // namespace ombrix::curl

/*
 * Brings a base address into one normal form and sends a text message below such an address.
 * NormalTwilioBaseUrl lets libcurl parse the text and rebuilds the address from the accepted
 * parts; SendSmsViaTwilio appends the API path, posts the form through PostAndRead and reduces the
 * outcome to true or false.
 */
#include "library/notifications/twilio.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/crypto.h"
#include "library/http_cli.h"
#include "library/notifications/web_post.h"

namespace ombrix::library {
namespace {

// One part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart what) {
  // libcurl allocates the text, so it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(url, what, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<std::string> NormalTwilioBaseUrl(std::string_view text) {
  std::string trimmed(text);
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.find("://") == std::string::npos) return std::nullopt;
  // The smart pointer frees the URL handle on each return path below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = UrlPart(url.get(), CURLUPART_HOST);
  std::optional<std::string> path = UrlPart(url.get(), CURLUPART_PATH);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) return std::nullopt;
  if ((path && *path != "/") || UrlPart(url.get(), CURLUPART_QUERY) ||
      UrlPart(url.get(), CURLUPART_FRAGMENT) || UrlPart(url.get(), CURLUPART_USER) ||
      UrlPart(url.get(), CURLUPART_PASSWORD)) {
    return std::nullopt;
  }
  std::string normal = *scheme + "://" + *host;
  if (std::optional<std::string> port = UrlPart(url.get(), CURLUPART_PORT)) normal += ":" + *port;
  return normal;
}

bool SendSmsViaTwilio(script::JobContext& job, const std::string& base_url, const std::string& sid,
                      const std::string& token, const std::string& from, const std::string& to,
                      const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  // `base_url` must not end in "/", as in the form NormalTwilioBaseUrl returns, because the path
  // added here starts with one.
  request.url = base_url + "/2010-04-01/Accounts/" + sid + "/Messages.json";
  request.headers = {{"Authorization", "Basic " + Base64Encode(sid + ":" + token)},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = EncodeForm({{"From", from}, {"To", to}, {"Body", body}});
  request.timeout = kTwilioTimeout;
  try {
    WebReply reply = PostAndRead(job, request);
    if (reply.status >= 200 && reply.status < 300) return true;
  } catch (const HttpError&) {
    // The reason is not reported.
  }
  // A status outside 200 to 299 and a failed exchange both end here.
  job.SetLastError(std::string(kSmsFailure));
  return false;
}

}  // namespace ombrix::library

/*
 * Makes one HTTP exchange for a notification and returns its status and body, or throws HttpError.
 * PostAndRead checks the scheme first, then streams the body under a size limit with a halt check
 * passed to the stream.
 */
#include "library/notifications/web_post.h"

#include <algorithm>
#include <cctype>

#include "core/job_record.h"

namespace ombrix::library {
namespace {

// Only web addresses: libcurl would also follow a file:, ftp: or mail address.
void CheckWebScheme(const std::string& url) {
  const auto colon = url.find("://");
  // An address without "://" gets an empty scheme and is refused below.
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https")
    throw HttpError("unsupported protocol scheme \"" + scheme + "\"");
}

}  // namespace

WebReply PostAndRead(script::JobContext& job, const HttpRequest& request) {
  CheckWebScheme(request.url);
  auto halted = [&job] { return job.Process().HaltRequested(job.BoundJobID()); };
  try {
    HttpBodyStream stream(request, halted);
    WebReply reply{stream.status(), {}};
    bool too_large = false;
    const bool whole = stream.ReadBody([&](std::string_view chunk) {
      // Tested before appending, so reply.body never grows past the limit.
      too_large = reply.body.size() + chunk.size() > kMaxNotificationReply;
      if (!too_large) reply.body.append(chunk);
      return !too_large;
    });
    // Tested before `whole`, so that stopping on size gets its own message.
    if (too_large) {
      throw HttpError("response body larger than " + std::to_string(kMaxNotificationReply) + " bytes");
    }
    if (!whole) throw HttpError("cannot read the whole response body");
    return reply;
  } catch (const HttpError&) {
    // When the job is halted, the halt text replaces whatever reason the exchange gave.
    if (halted()) throw HttpError(std::string(kHaltSignalText));
    throw;
  }
}

}  // namespace ombrix::library

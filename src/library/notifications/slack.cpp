/*
 * Posts a JSON payload to a webhook address and turns the answer into the script operation's
 * result. SlackPayload builds the body, PostAndRead makes the exchange, and `op` reports either
 * outcome.
 */
#include "library/notifications/slack.h"

#include "core/json.h"
#include "library/notifications/web_post.h"
#include "script/reporting.h"

namespace ombrix::library {

std::string SlackPayload(const std::string& text, const std::string& username, const std::string& icon) {
  OrderedJson payload = OrderedJson::object();
  if (!username.empty()) payload["username"] = username;
  if (!icon.empty()) payload["icon_emoji"] = icon;
  if (!text.empty()) payload["text"] = text;
  return ToJsonText(payload);
}

bool SendToSlackWebHook(script::JobContext& job, const std::string& url, const std::string& text,
                        const std::optional<std::string>& username, const std::optional<std::string>& icon) {
  script::Operation op(job, "SENDTOSLACKWEBHOOK", script::Latency::AfterStatus);
  op.Console("~~ SENDTOSLACKWEBHOOK");
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  // An absent name or icon becomes an empty string, which SlackPayload leaves out, so omitted and
  // empty arguments send the same payload.
  request.body = SlackPayload(text, username.value_or(""), icon.value_or(""));
  request.timeout = kSlackTimeout;
  request.follow_redirects = true;
  WebReply reply;
  try {
    reply = PostAndRead(job, request);
  } catch (const HttpError& e) {
    return op.Fail(500, e.what());
  }
  // The body alone decides: reply.status is not consulted, and any other text becomes the error
  // message.
  if (reply.body != "ok") return op.Fail(500, reply.body);
  return op.Succeed("OK", ":: SENDTOSLACKWEBHOOK OK");
}

}  // namespace ombrix::library

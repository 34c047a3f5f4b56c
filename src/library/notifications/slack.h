// SendToSlackWebHook: one message to a Slack incoming webhook.
//
// The payload is a JSON object with the keys "username", "icon_emoji" and "text", in
// this order, each left out when empty. The whole exchange is limited to 60 seconds and
// the answer to kMaxNotificationReply bytes; only the answer "ok", exactly, is success.
//
// Thread-safety: the script function runs on the job's script thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "script/job_context.h"

namespace ombrix::library {

inline constexpr std::chrono::seconds kSlackTimeout{60};

// The payload as it is sent.
std::string SlackPayload(const std::string& text, const std::string& username, const std::string& icon);

bool SendToSlackWebHook(script::JobContext& job, const std::string& url, const std::string& text,
                        const std::optional<std::string>& username, const std::optional<std::string>& icon);

}  // namespace ombrix::library

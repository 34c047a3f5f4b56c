// SendSMSViaTwilio: one text message through the Twilio REST API.
//
// The request is a form POST to <base>/2010-04-01/Accounts/<sid>/Messages.json with the
// account SID and auth token as basic credentials; <base> is the `twiliourl` setting.
// The exchange is limited to 60 seconds. Any failure sets only LastError, to a fixed
// text: no console line, no record, and never the token.
//
// Thread-safety: the script function runs on the job's script thread; the URL helper is
// a pure function.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "script/job_context.h"

namespace ombrix::library {

inline constexpr std::string_view kTwilioApiUrl = "https://api.twilio.com";
inline constexpr std::chrono::seconds kTwilioTimeout{60};
inline constexpr std::string_view kSmsFailure = "failed to send SMS via Twilio";

// The base address of the `twiliourl` setting in its normal form "scheme://host[:port]":
// http or https, a host, an optional port, nothing else (a single trailing "/" is
// dropped). Nothing when the text is not such an address.
std::optional<std::string> NormalTwilioBaseUrl(std::string_view text);

bool SendSmsViaTwilio(script::JobContext& job, const std::string& base_url, const std::string& sid,
                      const std::string& token, const std::string& from, const std::string& to,
                      const std::string& body);

}  // namespace ombrix::library

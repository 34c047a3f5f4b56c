/*
 * Gives scripts three notification functions under their script names. SendMailViaSmtp and
 * SendToSlackWebHook are bound as they stand, while the Twilio sender is wrapped so that its base
 * address comes from the settings.
 */
#include <optional>
#include <string>

#include "library/library.h"
#include "library/notifications/mail.h"
#include "library/notifications/slack.h"
#include "library/notifications/twilio.h"
#include "script/binding.h"

namespace ombrix::library {

void InstallNotifications(script::Binder& bind, const LibrarySettings& settings) {
  bind.Function("SendMailViaSMTP", &SendMailViaSmtp)
      .Function("SendToSlackWebHook", &SendToSlackWebHook)
      .Function("SendSMSViaTwilio",
                [base = settings.twilio_url](script::JobContext& job, const std::string& sid,
                                             const std::string& token, const std::string& from,
                                             const std::string& to, const std::string& body) {
                  // The script passes five arguments; `base`, captured at installation, goes in
                  // ahead of them.
                  return SendSmsViaTwilio(job, base, sid, token, from, to, body);
                });
}

}  // namespace ombrix::library

/*
 * Answers the two first-run requests. The GET handler reports the stored marker; the POST handler
 * parses and checks an administrator, hashes the password, then stores the administrator and after
 * that the marker. Both handlers capture the store by reference, so it must outlive them.
 */
#include "api/init_handlers.h"

#include <ctime>
#include <memory>
#include <mutex>

namespace ombrix::api {
namespace {

// Rounds down to the second, so 12:00:05.9 is shown as 12:00:05. An unset instant goes to the
// formatter as it is, because it must not be dereferenced.
std::string WholeSecondsRFC3339(const Instant& when) {
  if (!when) return FormatRFC3339(when);
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*when));
}

std::string CheckField(const char* name, const std::string& value) {
  if (value.empty())
    return std::string("Key: 'AdminObj.") + name + "' Error:Field validation for '" + name +
           "' failed on the 'required' tag";
  // The limit counts bytes, as size() does: 64 pass, 65 fail.
  if (value.size() > 64)
    return std::string("Key: 'AdminObj.") + name + "' Error:Field validation for '" + name +
           "' failed on the 'max' tag";
  return {};
}

}  // namespace

std::string ValidateAdministrator(const AdminObj& admin) {
  std::string user = CheckField("Username", admin.Username);
  std::string pass = CheckField("Password", admin.Password);
  if (!user.empty() && !pass.empty()) return user + "\n" + pass;
  return user.empty() ? pass : user;
}

Handler GetInit(const RecordStore& store) {
  return [&store](Context& ctx) {
    if (store.IsInit()) {
      auto marker = store.LoadInit();
      if (marker.ok()) {
        ctx.response.Json(200,
                          {{"initialized", true}, {"initTimestamp", WholeSecondsRFC3339(marker->InitTime)}});
        return;
      }
    }
    ctx.response.Json(200, {{"initialized", false}, {"initTimestamp", ""}});
  };
}

Handler PostInit(const RecordStore& store) {
  // Requests run concurrently: the test for the marker and its writing are one step, so
  // that of several simultaneous initialisations exactly one creates an administrator.
  auto initialising = std::make_shared<std::mutex>();
  return [&store, initialising](Context& ctx) {
    std::lock_guard one_at_a_time(*initialising);
    if (store.IsInit()) return ctx.response.Message(409, "Cannot initialize: software already initialized");
    Json body = Json::parse(ctx.request.body, nullptr, false);
    if (body.is_discarded()) return ctx.response.Message(400, "invalid JSON in request body");
    StoreResult<AdminObj> admin = RecordFromJson<AdminObj>(body);
    if (!admin.ok()) return ctx.response.Message(400, admin.status().message());
    if (std::string invalid = ValidateAdministrator(*admin); !invalid.empty()) {
      return ctx.response.Message(400, invalid);
    }
    // Hashing follows validation, so the length limit applies to the password as it was sent.
    HashPass(*admin);
    if (StoreStatus saved = store.Save(*admin); !saved.ok())
      return ctx.response.Message(500, saved.message());
    // The marker is written last. If saving the administrator fails, no marker exists and the
    // request can be repeated instead of meeting the 409 above.
    if (StoreStatus marked = store.Save(InitObj{Clock::now()}); !marked.ok()) {
      return ctx.response.Message(500, marked.message());
    }
    ctx.response.Json(200, {{"initialized", true}});
  };
}

}  // namespace ombrix::api

// Administration handlers under /v1/adm: administrators, API keys, secrets, stored
// scripts (with their encrypted export) and cron jobs. Each family maps onto one record
// kind of the record store; the cron family also adds and removes scheduler entries
// through the callbacks of AdminApi.
//
// Every handler expects the administrator chain (initialised, token verified) in front of
// it; none of them checks access rights itself. Deleting an administrator or setting its
// password ends every session it has (AdminApi::revoke_tokens).
//
// Answers never carry a secret value nor an administrator's password verifier: both are
// replaced by "[REDACTED]".
// Thread-safety: the handlers keep no state of their own; they may run concurrently as
// far as the record store and the callbacks allow.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth_ip_match.h"
#include "api/http.h"
#include "core/crypto.h"
#include "store/record_store.h"

namespace ombrix::api {

// What adding a cron job to the scheduler came to: the scheduler's error text, or an
// action that removes exactly the entry that was added (and no other entry of that ID).
struct CronAddition {
  std::optional<std::string> error;
  std::function<void()> undo;
};

// What the administration handlers need. The store must outlive every handler made
// from these settings.
struct AdminApi {
  const RecordStore& store;
  // Adds a job to the running scheduler under its cronDef.
  std::function<CronAddition(const CronJob&)> add_cron;
  // Removes the scheduler entry whose job has this ID; nothing on success, the error
  // text otherwise.
  std::function<std::optional<std::string>(const std::string&)> del_cron;
  // The SHA-256 digest of the script-export passphrase.
  Sha256Digest script_export_key{};
  // Revokes every token issued to the administrator of this name; called after the
  // administrator was deleted or its password set, before the answer goes out.
  std::function<void(const std::string&)> revoke_tokens;
  // Serialises the creation of cron jobs (existence test, scheduler entry, save), so
  // that of two creations of one ID exactly one succeeds.
  std::shared_ptr<std::mutex> cron_creation = std::make_shared<std::mutex>();
  // Told the ID of a cron job once it was saved or removed (in a cluster: tells the other
  // nodes); may be empty.
  std::function<void(const std::string&)> cron_changed;
};

inline constexpr const char* kRedacted = "[REDACTED]";

// Administrators (/v1/adm/administrators, /:username).
Handler GetAdmins(const AdminApi& api);
Handler GetAdmin(const AdminApi& api);
Handler PostAdmin(const AdminApi& api);
Handler PutAdmin(const AdminApi& api);
Handler DelAdmin(const AdminApi& api);

// API keys (/v1/adm/apikeys, /:key).
Handler GetAPIKeys(const AdminApi& api);
Handler GetAPIKey(const AdminApi& api);
Handler PostAPIKey(const AdminApi& api);
Handler PutAPIKey(const AdminApi& api);
Handler DelAPIKey(const AdminApi& api);

// Secrets (/v1/adm/secrets, /:secret).
Handler GetSecrets(const AdminApi& api);
Handler GetSecret(const AdminApi& api);
Handler PostSecret(const AdminApi& api);
Handler PutSecret(const AdminApi& api);
Handler DelSecret(const AdminApi& api);

// Stored scripts (/v1/adm/scripts, /:scriptid) and their export
// (/v1/adm/exports/scripts/:scriptid).
Handler GetScripts(const AdminApi& api);
Handler GetScript(const AdminApi& api);
Handler PostScript(const AdminApi& api);
Handler PutScript(const AdminApi& api);
Handler DelScript(const AdminApi& api);
Handler ExportScript(const AdminApi& api);

// Cron jobs (/v1/adm/cronjobs, /:jobid).
Handler GetCronJobs(const AdminApi& api);
Handler GetCronJob(const AdminApi& api);
Handler PostCronJob(const AdminApi& api);
Handler DelCronJob(const AdminApi& api);

// The longest cron job ID that POST /v1/adm/cronjobs accepts.
inline constexpr std::size_t kMaxCronIdLength = 128;
// A cron job ID names the entry's file: 1 to kMaxCronIdLength letters, digits and the
// characters - _ . =, not starting with a point. The error text (naming no server
// path), or empty.
std::string ValidateCronId(std::string_view id);

// Record checks; each returns the error text, or empty when the record is valid.
// key: letters and digits only, 36 to 64 characters.
std::string ValidateAPIKey(const APIKey& key);
// id: letters and digits only, 16 to 32 characters.
std::string ValidateScript(const ScriptObj& script);
// Replaces accented letters by their plain letters, trims blanks at both ends of every
// entry and drops the entries left empty, keeping the order.
std::vector<std::string> CleanAcceptedParams(const std::vector<std::string>& params);

}  // namespace ombrix::api

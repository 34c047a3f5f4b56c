/*
 * Builds the HTTP handlers that administer the stored records: administrators, API keys, secrets,
 * scripts and cron jobs. Each factory returns a lambda with its own copy of the AdminApi, through
 * which it reaches the record store and, for some operations, optional callbacks into the rest of
 * the service. A request passes through the same steps as far as it needs them: path name, body
 * decoding, checks, store call, answer. A helper that returns nothing or false has already written
 * the error response, so its caller must return without touching the response again. Templates
 * carry the common operations, with a Family supplying the texts; cron jobs and administrators add
 * steps of their own because a scheduler or login sessions must follow the store.
 */
#include "api/admin_handlers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "api/auth_ip_match.h"
#include "api/init_handlers.h"
#include "core/accents.h"
#include "core/ids.h"
#include "store/record_crypto.h"

namespace ombrix::api {
namespace {

const char* const kInternal = "Internal server error";

// What differs between the families in the common operations.
struct Family {
  const char* prefix;          // Location prefix
  const char* param;           // the route's path parameter
  const char* answer_key;      // member naming the record in create and update answers
  const char* delete_missing;  // delete of a missing record
  const char* delete_failed;   // removal failure
};

// The generic handlers keep a reference to their Family, not a copy, so these objects must live as
// long as the handlers do. Namespace scope gives them that lifetime; a local Family passed to
// ReadHandler or DeleteHandler would dangle.
const Family kAdmins = {"/v1/adm/administrators/", "username", "admin",
                        "Administrator profile not found, deletion is impossible",
                        "Unexpected internal error while attempting to delete administrator profile"};
const Family kKeys = {"/v1/adm/apikeys/", "key", "apiKey", "API-Key not found, deletion is impossible",
                      "Unexpected internal error while attempting to delete API-Key"};
const Family kSecrets = {"/v1/adm/secrets/", "secret", "secret", "Secret not found, deletion is impossible",
                         "Unexpected internal error while attempting to delete secret"};
const Family kScripts = {"/v1/adm/scripts/", "scriptid", "script", "Script not found, deletion is impossible",
                         "Unexpected internal error while attempting to delete script"};
const Family kCron = {"/v1/adm/cronjobs/", "jobid", "job", "Cron job not found",
                      "Unexpected internal error while attempting to delete cron job"};

// The answered forms of the records.
OrderedJson Answered(const AdminObj& r) {
  // Redaction works on a copy because Create and Update pass in the very record they have just
  // saved, and reads pass in the loaded one.
  AdminObj shown = r;
  shown.Password = kRedacted;
  return RecordToJson(shown);
}
// Builds a new record from the name and the redaction mark alone, so the secret's value never
// enters the JSON.
OrderedJson Answered(const SecretObj& r) { return RecordToJson(SecretObj{r.Name, kRedacted}); }
// Fallback for the record types without an overload above: they are answered in full. Overload
// resolution prefers the non-template functions for AdminObj and SecretObj, so a new record type
// with a confidential member needs its own overload here, or that member is sent to the client.
template <class R>
OrderedJson Answered(const R& r) {
  return RecordToJson(r);
}

// The path parameter, or nothing after answering 400 when it is empty.
std::optional<std::string> PathName(Context& ctx, const Family& family) {
  std::string name = ctx.Param(family.param);
  if (name.empty()) {
    ctx.response.Message(400, "Bad request");
    return std::nullopt;
  }
  return name;
}

// The body as a record, or nothing after answering 400 with the decoder's text.
template <class R>
std::optional<R> DecodeBody(Context& ctx) {
  // With the last argument false, malformed JSON gives a discarded value instead of an exception,
  // and the next test turns it into a 400.
  Json body = Json::parse(ctx.request.body, nullptr, false);
  if (body.is_discarded()) {
    ctx.response.Message(400, "invalid JSON in request body");
    return std::nullopt;
  }
  StoreResult<R> record = RecordFromJson<R>(body);
  if (!record.ok()) {
    ctx.response.Message(400, record.status().message());
    return std::nullopt;
  }
  return std::move(*record);
}

// Every record of the kind that loads, or nothing after answering 500. A kind's folder
// that does not exist yet holds no record.
template <class R>
std::optional<std::vector<R>> ListAll(Context& ctx, const RecordStore& store) {
  StoreResult<std::vector<R>> records = store.List<R>();
  if (records.ok()) return std::move(*records);
  if (records.status().code() == StoreErrc::kNotFound) return std::vector<R>{};
  ctx.response.Message(500, kInternal);
  return std::nullopt;
}

template <class R>
Handler ListHandler(const AdminApi& api) {
  // The lambda outlives this call, so it captures the AdminApi by value; capturing the reference
  // parameter would tie the handler to the caller's object.
  return [api](Context& ctx) {
    std::optional<std::vector<R>> records = ListAll<R>(ctx, api.store);
    if (!records) return;
    OrderedJson out = OrderedJson::array();
    for (const R& r : *records) out.push_back(Answered(r));
    ctx.response.Json(200, out);
  };
}

template <class R>
Handler ReadHandler(const AdminApi& api, const Family& family) {
  return [api, &family](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, family);
    if (!name) return;
    StoreResult<R> record = api.store.Load<R>(*name);
    // Any load failure gives 404, not only an absent record; the store's own message is not passed
    // on.
    if (!record.ok()) return ctx.response.Message(404, "Not found");
    ctx.response.Json(200, Answered(*record));
  };
}

template <class R>
void Create(Context& ctx, const RecordStore& store, const Family& family, R& record) {
  // Nothing of the success answer is set until the save has gone through, so a refused create
  // carries no Location header. Whatever the reason for the refusal, the status is 409 with the
  // store's text.
  if (StoreStatus saved = store.SaveIfNotExists(record); !saved.ok())
    return ctx.response.Message(409, saved.message());
  ctx.response.headers.Set("Location", family.prefix + EscapePathSegment(RecordName(record)));
  // The nested braces make a JSON object because each inner pair starts with a string. For a
  // script the answer has the members "created" and "script".
  ctx.response.Json(201, {{"created", true}, {family.answer_key, Answered(record)}});
}

// True when the record was saved.
template <class R>
bool Update(Context& ctx, const RecordStore& store, const Family& family, R& record) {
  // Every refusal by the store is answered with 403 and its text. The return value lets PutAdmin
  // end sessions only after a change that was really stored.
  if (StoreStatus saved = store.UpdateIfExists(record); !saved.ok()) {
    ctx.response.Message(403, saved.message());
    return false;
  }
  ctx.response.Json(200, {{"updated", true}, {family.answer_key, Answered(record)}});
  return true;
}

void EndSessionsOf(const AdminApi& api, const std::string& name) {
  // The callback is optional; when it is not set, no sessions are ended and the request still
  // succeeds.
  if (api.revoke_tokens) api.revoke_tokens(name);
}

// Removes the record's file; answers 500 with the family's text on failure. The caller
// has checked that the record exists.
template <class R>
bool RemoveRecord(Context& ctx, const RecordStore& store, const Family& family, const std::string& name) {
  if (StoreStatus removed = store.Remove<R>(name); !removed.ok()) {
    ctx.response.Message(500, family.delete_failed);
    return false;
  }
  return true;
}

template <class R>
Handler DeleteHandler(const AdminApi& api, const Family& family) {
  return [api, &family](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, family);
    if (!name) return;
    // Testing for existence first separates the two outcomes: a missing record gives 404, while a
    // failure of the removal itself gives 500.
    if (!api.store.Exists<R>(*name)) return ctx.response.Message(404, family.delete_missing);
    if (!RemoveRecord<R>(ctx, api.store, family, *name)) return;
    ctx.response.Json(200, {{"deleted", true}});
  };
}

// Explicit ranges keep the test independent of the locale and reject every byte outside ASCII, so
// accented letters fail. An empty string passes, which is why CheckIdentifier tests for emptiness
// before calling this.
bool IsAsciiAlnum(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The validator's text for an identifier member that must be letters and digits of a
// bounded length; empty when it passes.
std::string CheckIdentifier(const char* kind, const char* field, const std::string& value, std::size_t min,
                            std::size_t max) {
  // The first rule that fails decides the tag, so the order matters. With min 36, the value "ab-c"
  // reports "alphanum" although it is also too short, while "abc" reports "min". Both bounds are
  // inclusive.
  const char* tag = value.empty()          ? "required"
                    : !IsAsciiAlnum(value) ? "alphanum"
                    : value.size() < min   ? "min"
                    : value.size() > max   ? "max"
                                           : nullptr;
  if (!tag) return {};
  // An empty script ID, for example, gives: Key: 'ScriptObj.ID' Error:Field validation for 'ID'
  // failed on the 'required' tag.
  return std::string("Key: '") + kind + "." + field + "' Error:Field validation for '" + field +
         "' failed on the '" + tag + "' tag";
}

bool WhitelistValid(const APIKey& key) {
  // An empty whitelist passes, since there is no entry to fail the test.
  return std::all_of(key.WhiteList.begin(), key.WhiteList.end(),
                     [](const std::string& entry) { return IsAddressOrNetwork(entry); });
}

// Checks shared by the create and update of an API key; answers 400 and returns false
// when one fails.
bool KeyAcceptable(Context& ctx, const APIKey& key) {
  if (std::string invalid = ValidateAPIKey(key); !invalid.empty()) {
    ctx.response.Message(400, invalid);
    return false;
  }
  return true;
}
// Kept apart from KeyAcceptable because PutAPIKey compares the key with the URL between the two
// checks, which fixes the error a client sees first.
bool WhitelistAcceptable(Context& ctx, const APIKey& key) {
  if (!WhitelistValid(key)) {
    ctx.response.Message(400, "At least one item in the whitelist is not an IP address nor a Network");
    return false;
  }
  return true;
}

// The list form of a script, without its code. The parameters and the time are taken from the full
// JSON form so that they look the same here as in a single read.
OrderedJson ScriptSummary(const ScriptObj& script) {
  OrderedJson full = RecordToJson(script);
  return {{"id", script.ID},
          {"scriptType", script.ScriptType},
          {"scriptTypeStr", ScriptTypeText(script.ScriptType)},
          {"description", script.Description},
          {"acceptedParams", full["acceptedParams"]},
          {"lastModified", full["lastModified"]}};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Keys of 36 to 64 letters and digits pass: 35 characters fail on "min", 65 on "max".
std::string ValidateAPIKey(const APIKey& key) { return CheckIdentifier("APIKey", "Key", key.Key, 36, 64); }

std::string ValidateScript(const ScriptObj& script) {
  return CheckIdentifier("ScriptObj", "ID", script.ID, 16, 32);
}

// Keeps the order of the parameters and any duplicates, and drops those that are blank after
// cleaning.
std::vector<std::string> CleanAcceptedParams(const std::vector<std::string>& params) {
  std::vector<std::string> out;
  for (const std::string& original : params) {
    const std::string param = RemoveAccents(original);
    auto first = std::find_if_not(param.begin(), param.end(), IsBlank);
    // base() of the reverse iterator points just past the last non-blank character. For " to "
    // first is at index 1 and last at index 3, which leaves "to". For a text of blanks only, first
    // is the end and last the beginning, so the comparison below is false and the entry is
    // dropped.
    auto last = std::find_if_not(param.rbegin(), param.rend(), IsBlank).base();
    if (first < last) out.emplace_back(first, last);
  }
  return out;
}

// Administrators.

Handler GetAdmins(const AdminApi& api) { return ListHandler<AdminObj>(api); }
Handler GetAdmin(const AdminApi& api) { return ReadHandler<AdminObj>(api, kAdmins); }

Handler PostAdmin(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<AdminObj> admin = DecodeBody<AdminObj>(ctx);
    if (!admin) return;
    if (std::string invalid = ValidateAdministrator(*admin); !invalid.empty())
      return ctx.response.Message(400, invalid);
    // Hashing must come after the validation, which has to judge the password as the client sent
    // it.
    HashPass(*admin);
    Create(ctx, api.store, kAdmins, *admin);
  };
}

Handler PutAdmin(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kAdmins);
    if (!name) return;
    std::optional<AdminObj> admin = DecodeBody<AdminObj>(ctx);
    if (!admin) return;
    // The URL decides which profile is changed: a username in the body is overwritten, whereas the
    // other updates refuse a body whose name differs from the URL. It is set before validation so
    // that the final name is the one checked.
    admin->Username = *name;
    if (std::string invalid = ValidateAdministrator(*admin); !invalid.empty())
      return ctx.response.Message(400, invalid);
    HashPass(*admin);
    // The body can only set the password, so every update is a change of password.
    if (Update(ctx, api.store, kAdmins, *admin)) EndSessionsOf(api, *name);
  };
}

Handler DelAdmin(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kAdmins);
    if (!name) return;
    if (!api.store.Exists<AdminObj>(*name)) return ctx.response.Message(404, kAdmins.delete_missing);
    StoreResult<std::vector<std::filesystem::path>> files = api.store.Files<AdminObj>();
    if (!files.ok()) return ctx.response.Message(500, kInternal);
    // The count includes the profile about to be deleted, whose existence was checked above: with
    // two files the deletion proceeds, with one it is refused. The files are only counted here,
    // not loaded.
    if (files->size() <= 1)
      return ctx.response.Message(403, "This is the only administrator profile left, deletion is forbidden");
    if (!RemoveRecord<AdminObj>(ctx, api.store, kAdmins, *name)) return;
    // Sessions end only once the profile is gone; a failed removal returns earlier and leaves them
    // alone.
    EndSessionsOf(api, *name);
    ctx.response.Json(200, {{"deleted", true}});
  };
}

// API keys.

Handler GetAPIKeys(const AdminApi& api) { return ListHandler<APIKey>(api); }
Handler GetAPIKey(const AdminApi& api) { return ReadHandler<APIKey>(api, kKeys); }

Handler PostAPIKey(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<APIKey> key = DecodeBody<APIKey>(ctx);
    if (!key) return;
    // A key may be left out of the body. The generated one is filled in before the checks, so it
    // has to meet the same length and character rules as a key chosen by the client.
    if (key->Key.empty()) key->Key = LongUID();
    if (!KeyAcceptable(ctx, *key) || !WhitelistAcceptable(ctx, *key)) return;
    Create(ctx, api.store, kKeys, *key);
  };
}

Handler PutAPIKey(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kKeys);
    if (!name) return;
    std::optional<APIKey> key = DecodeBody<APIKey>(ctx);
    if (!key || !KeyAcceptable(ctx, *key)) return;
    // An update cannot rename a key: the body must repeat the one in the URL. The format check has
    // run by now, so a malformed key is reported as such even when it also differs from the URL.
    if (key->Key != *name)
      return ctx.response.Message(400, "API-Key in URL and API-Key in JSON object payload do not match");
    if (!WhitelistAcceptable(ctx, *key)) return;
    Update(ctx, api.store, kKeys, *key);
  };
}

Handler DelAPIKey(const AdminApi& api) { return DeleteHandler<APIKey>(api, kKeys); }

// Secrets.

Handler GetSecrets(const AdminApi& api) { return ListHandler<SecretObj>(api); }
Handler GetSecret(const AdminApi& api) { return ReadHandler<SecretObj>(api, kSecrets); }

Handler PostSecret(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<SecretObj> secret = DecodeBody<SecretObj>(ctx);
    if (!secret) return;
    Create(ctx, api.store, kSecrets, *secret);
  };
}

Handler PutSecret(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kSecrets);
    if (!name) return;
    std::optional<SecretObj> secret = DecodeBody<SecretObj>(ctx);
    if (!secret) return;
    if (secret->Name != *name)
      return ctx.response.Message(400,
                                  "Secret name in URL and secret name in JSON object payload do not match");
    Update(ctx, api.store, kSecrets, *secret);
  };
}

Handler DelSecret(const AdminApi& api) { return DeleteHandler<SecretObj>(api, kSecrets); }

// Scripts.

Handler GetScripts(const AdminApi& api) {
  // Does not use ListHandler because that would send every script's code; the code is available
  // from the single read.
  return [api](Context& ctx) {
    std::optional<std::vector<ScriptObj>> scripts = ListAll<ScriptObj>(ctx, api.store);
    if (!scripts) return;
    OrderedJson out = OrderedJson::array();
    for (const ScriptObj& s : *scripts) out.push_back(ScriptSummary(s));
    ctx.response.Json(200, out);
  };
}

Handler GetScript(const AdminApi& api) { return ReadHandler<ScriptObj>(api, kScripts); }

Handler PostScript(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<ScriptObj> script = DecodeBody<ScriptObj>(ctx);
    if (!script) return;
    // The ID must be filled in before ValidateScript, which refuses an empty one.
    if (script->ID.empty()) script->ID = ShortUID();
    script->AcceptedParams = CleanAcceptedParams(script->AcceptedParams);
    // The server's clock replaces any modification time sent in the body.
    script->LastModified = Clock::now();
    ReconcileScriptType(*script);
    if (std::string invalid = ValidateScript(*script); !invalid.empty())
      return ctx.response.Message(400, invalid);
    Create(ctx, api.store, kScripts, *script);
  };
}

Handler PutScript(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kScripts);
    if (!name) return;
    std::optional<ScriptObj> script = DecodeBody<ScriptObj>(ctx);
    if (!script) return;
    if (script->ID != *name)
      return ctx.response.Message(400, "Script ID in URL and script ID in JSON object payload do not match");
    script->AcceptedParams = CleanAcceptedParams(script->AcceptedParams);
    script->LastModified = Clock::now();
    if (std::string invalid = ValidateScript(*script); !invalid.empty())
      return ctx.response.Message(400, invalid);
    Update(ctx, api.store, kScripts, *script);
  };
}

Handler DelScript(const AdminApi& api) { return DeleteHandler<ScriptObj>(api, kScripts); }

// Answers the script's code encrypted under the export key, as Base64 text rather than JSON.
Handler ExportScript(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kScripts);
    if (!name) return;
    StoreResult<ScriptObj> script = api.store.Load<ScriptObj>(*name);
    if (!script.ok()) return ctx.response.Message(404, "Not found");
    std::string sealed;
    // Sealing can throw. The response is still untouched at this point, so the failure can be
    // answered as an ordinary 500.
    try {
      sealed = AesGcmSeal(api.script_export_key, script->ScriptCode);
    } catch (const std::exception&) {
      return ctx.response.Message(500, kInternal);
    }
    ctx.response.status = 200;
    ctx.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    // The sealed bytes are binary, so they are encoded to fit the text content type set above.
    ctx.response.body = Base64Encode(sealed);
  };
}

// Cron jobs.

Handler GetCronJobs(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::vector<CronJob>> jobs = ListAll<CronJob>(ctx, api.store);
    if (!jobs) return;
    OrderedJson out = OrderedJson::array();
    // The loop variable is a non-const reference because Info is filled in for the answer; only
    // this in-memory list changes, not the stored jobs.
    for (CronJob& job : *jobs) {
      if (job.JobType == "FILE") {
        job.Info = job.FileName;
      } else if (job.JobType == "SCRIPT") {
        // Costs one script load per SCRIPT job. When the script cannot be loaded, Info keeps the
        // value it had in the record and the job is still listed.
        if (StoreResult<ScriptObj> script = api.store.Load<ScriptObj>(job.ScriptID); script.ok())
          job.Info = script->Description;
      }
      out.push_back(RecordToJson(job));
    }
    ctx.response.Json(200, out);
  };
}

Handler GetCronJob(const AdminApi& api) { return ReadHandler<CronJob>(api, kCron); }

// Returns an empty string for an acceptable ID. "x.y" passes, while ".x" and "a/b" are refused.
// The size test comes before front(), which must not be called on an empty view.
std::string ValidateCronId(std::string_view id) {
  auto allowed = [](char c) {
    // The cast matters: passing a negative char to std::isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '=';
  };
  if (id.empty() || id.size() > kMaxCronIdLength || id.front() == '.' ||
      !std::all_of(id.begin(), id.end(), allowed))
    return "Cron job ID must be 1 to " + std::to_string(kMaxCronIdLength) +
           " letters, digits or the characters - _ . = and must not start with a point";
  return {};
}

// Creation touches two places, the scheduler and the store. The scheduler goes first because it
// may refuse the job; if the save then fails, the scheduler's addition is undone so that no job
// runs without a record.
Handler PostCronJob(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<CronJob> job = DecodeBody<CronJob>(ctx);
    if (!job) return;
    if (job->ID.empty()) job->ID = Sha256str(LongUID());
    if (std::string invalid = ValidateCronId(job->ID); !invalid.empty())
      return ctx.response.Message(400, invalid);
    if (!api.add_cron) return ctx.response.Message(500, kInternal);
    // Held until the handler returns, so the existence check, the scheduler's addition and the
    // save form one step with respect to other creations using this mutex. The handler
    // dereferences the pointer without a test, so it must be set whenever add_cron is.
    std::lock_guard creating(*api.cron_creation);
    // An existing job of that ID is refused before the scheduler sees the new one.
    if (api.store.Load<CronJob>(job->ID).ok())
      return ctx.response.Message(
          409, std::string(kRecordKind<CronJob>.label) + " already exists, cannot overwrite");
    CronAddition added = api.add_cron(*job);
    if (added.error) return ctx.response.Message(409, *added.error);
    if (StoreStatus saved = api.store.SaveIfNotExists(*job); !saved.ok()) {
      // Undone before the kind of failure is examined, so both the 409 and the 500 answer leave
      // the scheduler without the job.
      if (added.undo) added.undo();
      if (saved.code() == StoreErrc::kAlreadyExists) return ctx.response.Message(409, saved.message());
      // A file-system failure names server folders: it goes to the request log only.
      ctx.errors.push_back(saved.message());
      return ctx.response.Message(500, kInternal);
    }
    // Announced only when scheduler and store both hold the job.
    if (api.cron_changed) api.cron_changed(job->ID);
    ctx.response.headers.Set("Location", kCron.prefix + EscapePathSegment(job->ID));
    ctx.response.Json(201, {{"created", true}, {kCron.answer_key, RecordToJson(*job)}});
  };
}

Handler DelCronJob(const AdminApi& api) {
  return [api](Context& ctx) {
    std::optional<std::string> name = PathName(ctx, kCron);
    if (!name) return;
    if (!api.store.Exists<CronJob>(*name)) return ctx.response.Message(404, kCron.delete_missing);
    // The record goes first: if its removal fails, the handler returns with the scheduler
    // unchanged, and the job stays in both places.
    if (!RemoveRecord<CronJob>(ctx, api.store, kCron, *name)) return;
    if (!api.del_cron) return ctx.response.Message(500, kInternal);
    std::optional<std::string> failed = api.del_cron(*name);
    // Called even when the scheduler reported an error, because the stored record has already been
    // removed by then. The error is answered afterwards.
    if (api.cron_changed) api.cron_changed(*name);
    if (failed) return ctx.response.Message(500, *failed);
    ctx.response.Json(200, {{"deleted", true}});
  };
}

}  // namespace ombrix::api

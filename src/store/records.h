// The kinds of records the service keeps, and their JSON forms.
//
// Each record is written as a JSON object whose keys follow the field order below; fields
// marked "omitted when empty" are left out of the text when they are empty. Decoding is
// lenient in the usual way of JSON records: keys match case-insensitively, unknown keys
// and null values are ignored, and missing fields keep their defaults.
// Thread-safety: plain values; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/job_record.h"
#include "core/json.h"
#include "core/time_text.h"
#include "store/store_status.h"

namespace ombrix {

// An administrator. Named by Username.
struct AdminObj {
  std::string Username;  // "user"
  std::string Password;  // "pass": the verifier made by HashPass, never the password itself
};

// A key for outside systems. Named by Key.
struct APIKey {
  std::string Key;                     // "key"
  std::vector<std::string> WhiteList;  // "whiteList": addresses or networks; empty admits all
};

// A stored script. Named by ID.
struct ScriptObj {
  std::string ID;                           // "id"
  std::int64_t ScriptType = 0;              // "scriptType": 0 JavaScript, 1 Blockly
  std::string ScriptTypeStr;                // "scriptTypeStr"
  std::string Description;                  // "description"
  std::string ScriptCode;                   // "scriptCode": what a stored-script job runs
  std::string ScriptMetaCode;               // "scriptMetaCode", omitted when empty
  std::vector<std::string> AcceptedParams;  // "acceptedParams"
  Instant LastModified;                     // "lastModified"
};

// A named secret. Named by Name.
struct SecretObj {
  std::string Name;    // "name"
  std::string Secret;  // "secret"
};

// A cron entry. Named by ID, which is also its file name.
struct CronJob {
  std::string ID;                 // "ID"
  std::string CronDef;            // "cronDef"
  std::string JobType;            // "jobType"
  std::string FileName;           // "fileName", omitted when empty
  std::string ScriptID;           // "scriptId", omitted when empty
  std::vector<Parameter> Params;  // "params", omitted when empty
  std::string Info;               // "info", omitted when empty
};

// The initialisation marker; its presence means the service has been initialised.
struct InitObj {
  Instant InitTime;  // "initTime"
};

// Replaces admin.Password by Sha256str(Username + Password), the verifier that login
// computes the same way.
void HashPass(AdminObj& admin);

// "JavaScript" for 0, "Blockly" for 1, "Unknown" for anything else.
std::string ScriptTypeText(std::int64_t type);
// Sets ScriptTypeStr from ScriptType.
void ReconcileScriptType(ScriptObj& script);

// The JSON object of a record, keys in field order.
OrderedJson RecordToJson(const AdminObj& r);
OrderedJson RecordToJson(const APIKey& r);
OrderedJson RecordToJson(const ScriptObj& r);
OrderedJson RecordToJson(const SecretObj& r);
OrderedJson RecordToJson(const CronJob& r);
OrderedJson RecordToJson(const InitObj& r);

// Decodes a record; fails with kBadRecord and a text naming the offending key when the
// value is not an object or a member has the wrong type. Defined for the six kinds above.
template <class R>
StoreResult<R> RecordFromJson(const Json& json);

}  // namespace ombrix

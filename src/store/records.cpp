/*
 * Converts record structs to ordered JSON and back, driven by one table of fields per kind, so
 * that writing and reading share the same keys. Encoding walks the table and picks a ToValue
 * overload by member type. Decoding walks the JSON members, looks for each key in the table
 * without regard to ASCII case, and picks a FromValue overload. Unknown and null members are
 * passed over, while one of the wrong type ends the decoding with an error. No state is kept
 * between calls.
 */
#include "store/records.h"

#include <limits>
#include <optional>
#include <tuple>

#include "store/record_crypto.h"
#include "store/rfc3339_parse.h"

namespace ombrix {
namespace {

// One member of a record: its JSON key, where it lives, and whether an empty value is
// left out of the text.
template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
  bool omit_empty;
};

template <class R, class T>
constexpr Field<R, T> Member(const char* key, T R::*member) {
  return {key, member, false};
}
template <class R, class T>
constexpr Field<R, T> OmittedWhenEmpty(const char* key, T R::*member) {
  return {key, member, true};
}

// The fields of each kind in the order they are written.
template <class R>
constexpr auto kFields = nullptr;
template <>
constexpr auto kFields<AdminObj> =
    std::tuple{Member("user", &AdminObj::Username), Member("pass", &AdminObj::Password)};
template <>
constexpr auto kFields<APIKey> =
    std::tuple{Member("key", &APIKey::Key), Member("whiteList", &APIKey::WhiteList)};
template <>
constexpr auto kFields<ScriptObj> = std::tuple{Member("id", &ScriptObj::ID),
                                               Member("scriptType", &ScriptObj::ScriptType),
                                               Member("scriptTypeStr", &ScriptObj::ScriptTypeStr),
                                               Member("description", &ScriptObj::Description),
                                               Member("scriptCode", &ScriptObj::ScriptCode),
                                               OmittedWhenEmpty("scriptMetaCode", &ScriptObj::ScriptMetaCode),
                                               Member("acceptedParams", &ScriptObj::AcceptedParams),
                                               Member("lastModified", &ScriptObj::LastModified)};
template <>
constexpr auto kFields<SecretObj> =
    std::tuple{Member("name", &SecretObj::Name), Member("secret", &SecretObj::Secret)};
// A job whose fileName, scriptId, params and info are empty is written with just ID, cronDef and
// jobType; on reading, the absent members keep what a fresh record holds.
template <>
constexpr auto kFields<CronJob> = std::tuple{Member("ID", &CronJob::ID),
                                             Member("cronDef", &CronJob::CronDef),
                                             Member("jobType", &CronJob::JobType),
                                             OmittedWhenEmpty("fileName", &CronJob::FileName),
                                             OmittedWhenEmpty("scriptId", &CronJob::ScriptID),
                                             OmittedWhenEmpty("params", &CronJob::Params),
                                             OmittedWhenEmpty("info", &CronJob::Info)};
template <>
constexpr auto kFields<InitObj> = std::tuple{Member("initTime", &InitObj::InitTime)};

// Encoding of each member type.
OrderedJson ToValue(const std::string& v) { return v; }
OrderedJson ToValue(std::int64_t v) { return v; }
OrderedJson ToValue(const Instant& v) { return FormatRFC3339(v); }
OrderedJson ToValue(const std::vector<std::string>& v) { return OrderedJson(v); }
OrderedJson ToValue(const std::vector<Parameter>& v) {
  OrderedJson out = OrderedJson::array();
  for (const Parameter& p : v) out.push_back(OrderedJson{{"name", p.Name}, {"value", p.Value}});
  return out;
}

// Only texts and lists are ever left out when empty.
template <class T>
bool IsEmpty(const T& v) {
  // Numbers have no empty() and take the other branch, so a zero would be written even in a field
  // marked omit_empty.
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// Folds A to Z only and compares other bytes exactly: "WhiteList" matches "whiteList", while
// non-ASCII letters must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decoding of each member type: nothing on success, else what was wrong.
using Problem = std::optional<std::string>;

Problem FromValue(const Json& j, std::string& out) {
  if (!j.is_string()) return "expected a string";
  out = j.get<std::string>();
  return std::nullopt;
}

Problem FromValue(const Json& j, std::int64_t& out) {
  // Checked first because is_number_integer also accepts unsigned values, and converting
  // 9223372036854775808 to a signed 64-bit number would turn it negative.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return "integer out of range";
  if (!j.is_number_integer()) return "expected an integer";
  out = j.get<std::int64_t>();
  return std::nullopt;
}

Problem FromValue(const Json& j, Instant& out) {
  std::optional<Instant> when = j.is_string() ? ParseRFC3339(j.get<std::string>()) : std::nullopt;
  if (!when) return "expected an RFC 3339 date-time";
  out = *when;
  return std::nullopt;
}

Problem FromValue(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return "expected an array of strings";
  // Two JSON keys that differ only in case reach the same member; clearing lets the later list
  // replace the earlier one instead of adding to it.
  out.clear();
  for (const Json& item : j) {
    // The slot is added before the null check, so ["a", null] gives two entries, the second empty,
    // and positions are kept.
    out.emplace_back();
    if (!item.is_null() && FromValue(item, out.back())) return "expected an array of strings";
  }
  return std::nullopt;
}

Problem FromValue(const Json& j, Parameter& out) {
  if (!j.is_object()) return "expected an array of {name, value} objects";
  for (const auto& [key, value] : j.items()) {
    // Other keys are ignored, and a null or absent name or value leaves its text untouched.
    std::string* target = EqualFold(key, "name") ? &out.Name : EqualFold(key, "value") ? &out.Value : nullptr;
    if (target && !value.is_null() && FromValue(value, *target))
      return "parameter " + key + " must be a string";
  }
  return std::nullopt;
}

Problem FromValue(const Json& j, std::vector<Parameter>& out) {
  if (!j.is_array()) return "expected an array of {name, value} objects";
  out.clear();
  for (const Json& item : j) {
    out.emplace_back();
    if (item.is_null()) continue;
    if (Problem p = FromValue(item, out.back())) return p;
  }
  return std::nullopt;
}

template <class R>
OrderedJson Encode(const R& record) {
  OrderedJson out = OrderedJson::object();
  auto put = [&](const auto& field) {
    const auto& value = record.*(field.member);
    if (!field.omit_empty || !IsEmpty(value)) out[field.key] = ToValue(value);
  };
  // The comma fold runs left to right and OrderedJson keeps insertion order, so the table's order
  // becomes the order in the text.
  std::apply([&](const auto&... fields) { (put(fields), ...); }, kFields<R>);
  return out;
}

template <class R>
StoreResult<R> Decode(const Json& json) {
  if (!json.is_object())
    return StoreStatus(StoreErrc::kBadRecord, "cannot decode record: expected a JSON object");
  R record{};
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;
    Problem problem;
    bool matched = false;
    auto take = [&](const auto& field) {
      // The first matching field takes the value; later ones return at once and so cannot
      // overwrite its problem.
      if (matched || !EqualFold(key, field.key)) return;
      matched = true;
      problem = FromValue(value, record.*(field.member));
    };
    std::apply([&](const auto&... fields) { (take(fields), ...); }, kFields<R>);
    if (problem) return StoreStatus(StoreErrc::kBadRecord, "cannot decode \"" + key + "\": " + *problem);
  }
  return record;
}

}  // namespace

// Replaces the password by a hash over username and password joined, so the result depends on
// both. Call it once, on the clear text: a second call hashes the hash, and a changed username
// needs a new hash from the clear password.
void HashPass(AdminObj& admin) { admin.Password = Sha256str(admin.Username + admin.Password); }

std::string ScriptTypeText(std::int64_t type) {
  switch (type) {
    case 0:
      return "JavaScript";
    case 1:
      return "Blockly";
    default:
      return "Unknown";
  }
}

// The number decides and the old text is overwritten: type 1 with the text "JavaScript" ends up as
// "Blockly".
void ReconcileScriptType(ScriptObj& script) { script.ScriptTypeStr = ScriptTypeText(script.ScriptType); }

OrderedJson RecordToJson(const AdminObj& r) { return Encode(r); }
OrderedJson RecordToJson(const APIKey& r) { return Encode(r); }
OrderedJson RecordToJson(const ScriptObj& r) { return Encode(r); }
OrderedJson RecordToJson(const SecretObj& r) { return Encode(r); }
OrderedJson RecordToJson(const CronJob& r) { return Encode(r); }
OrderedJson RecordToJson(const InitObj& r) { return Encode(r); }

// The body is visible only in this source file, so other sources link against the instantiations
// below; a new kind needs a line there as well as a kFields table and a RecordToJson overload.
template <class R>
StoreResult<R> RecordFromJson(const Json& json) {
  return Decode<R>(json);
}

template StoreResult<AdminObj> RecordFromJson<AdminObj>(const Json&);
template StoreResult<APIKey> RecordFromJson<APIKey>(const Json&);
template StoreResult<ScriptObj> RecordFromJson<ScriptObj>(const Json&);
template StoreResult<SecretObj> RecordFromJson<SecretObj>(const Json&);
template StoreResult<CronJob> RecordFromJson<CronJob>(const Json&);
template StoreResult<InitObj> RecordFromJson<InitObj>(const Json&);

}  // namespace ombrix

/*
 * Pins the stored form of records and the way back from it. A sealed blob goes through
 * CryptoUnmarshal to Json and through RecordFromJson to a struct; RecordToJson and CryptoMarshal
 * run the other way. Digests, JSON texts, error messages and one sealed blob are compared with
 * fixed literals, so a format change shows up even when writer and reader still agree with each
 * other. The last tests cover the RFC 3339 date-times that records carry.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/record_crypto.h"
#include "store/rfc3339_parse.h"

namespace ombrix {
namespace {

// Turns each pair of hex digits into one byte, so "0b" becomes 11. The bound i + 1 < size drops an
// odd last digit and also copes with empty input, where size - 1 would wrap around.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Made independently of this code base: AES-256-GCM under SHA-256("ombrix test key")
// with the nonce 00 01 .. 0b over the JSON text below.
constexpr std::string_view kVectorJson = R"({"name":"db\u003cprod\u003e","secret":"p\u0026ss"})";
// The layout is a 12-byte nonce, then ciphertext as long as the JSON text (50 bytes), then a
// 16-byte tag: 78 bytes, or 156 hex digits.
constexpr std::string_view kVectorBlob =
    "000102030405060708090a0b16c5043eef98d17982181d72fc654be1092a52c873bcb798e0ec4e1f6485f1016d7767b0e165ae"
    "467cc83376c175f11e5f4afa47b432db8d878229bbc12b143afeb9";

TEST(RecordCrypto, AKnownSealedRecordOpensAndTheSameRecordSealsToTheSameText) {
  Sha256Digest key = Sha256("ombrix test key");
  StoreResult<Json> json = CryptoUnmarshal(key, FromHex(kVectorBlob));
  ASSERT_TRUE(json.ok()) << json.status().message();
  StoreResult<SecretObj> secret = RecordFromJson<SecretObj>(*json);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->Name, "db<prod>");
  EXPECT_EQ(secret->Secret, "p&ss");

  std::string a = CryptoMarshal(key, RecordToJson(*secret));
  std::string b = CryptoMarshal(key, RecordToJson(*secret));
  EXPECT_NE(a, b) << "every seal takes a fresh nonce";
  EXPECT_EQ(a.size(), 12 + kVectorJson.size() + 16);
  EXPECT_EQ(AesGcmOpen(key, a), std::string(kVectorJson));
  EXPECT_EQ(AesGcmOpen(key, b), std::string(kVectorJson));
}

TEST(RecordCrypto, DamagedForeignOrNonJsonBlobsFailWithTheirTexts) {
  Sha256Digest key = Sha256("ombrix test key");
  std::string good = FromHex(kVectorBlob);
  std::string flipped_text = good, flipped_tag = good, flipped_nonce = good;
  // Byte 20 lies in the ciphertext (bytes 12 to 61), the last byte in the tag and byte 0 in the
  // nonce, so each part of the blob is damaged once.
  flipped_text[20] ^= 0x01;
  flipped_tag[good.size() - 1] ^= 0x80;
  flipped_nonce[0] ^= 0x01;
  const std::string kAuth = "cipher: message authentication failed";
  struct Case {
    std::string blob;
    Sha256Digest key;
    StoreErrc code;
    std::string message;
  };
  // Blobs of 0 and 10 bytes are shorter than the nonce and count as malformed. At exactly 12 bytes
  // the nonce is complete but the tag is missing, which is already an authentication failure. The
  // last row is sealed correctly around cut-off JSON, so it decrypts and only then fails, with
  // kBadRecord.
  const Case cases[] = {
      {"", key, StoreErrc::kUnreadable, "malformed ciphertext"},
      {good.substr(0, 10), key, StoreErrc::kUnreadable, "malformed ciphertext"},
      {good.substr(0, 12), key, StoreErrc::kUnreadable, kAuth},
      {good.substr(0, good.size() - 1), key, StoreErrc::kUnreadable, kAuth},
      {flipped_text, key, StoreErrc::kUnreadable, kAuth},
      {flipped_tag, key, StoreErrc::kUnreadable, kAuth},
      {flipped_nonce, key, StoreErrc::kUnreadable, kAuth},
      {good, Sha256("another key"), StoreErrc::kUnreadable, kAuth},
      {AesGcmSeal(key, "{\"name\":"), key, StoreErrc::kBadRecord, ""},
  };
  for (const Case& c : cases) {
    StoreResult<Json> r = CryptoUnmarshal(c.key, c.blob);
    ASSERT_FALSE(r.ok()) << c.blob.size();
    EXPECT_EQ(r.status().code(), c.code) << c.blob.size();
    // An empty expected message means the text is not compared; only the code matters for that
    // row.
    if (!c.message.empty()) {
      EXPECT_EQ(r.status().message(), c.message) << c.blob.size();
    }
  }
}

TEST(RecordCrypto, Sha256strIsTheUrlSafePaddedBase64OfTheDigest) {
  // A 32-byte digest gives 44 characters ending in one "=". The URL-safe alphabet has "-" and "_"
  // in place of "+" and "/", so even "../x" yields a text without a slash.
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "jGl25bVBBBW96Qi9Te4V37Fnqchz_Eu4qB9vKrRIqRg="},
      {"adminsecret", "-CcP8R-NBG9GEA9CCC3Z1euWECBgr5E2Pse2-qVrElY="},
      {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"../x", "1rlql9FH2qrknrh6XKe_vCgOeVUQFt-Kpe3Fkg0hwnQ="},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Sha256str(text), expected) << text;
}

TEST(Records, HashPassReplacesThePasswordByTheDigestOfUserAndPassword) {
  AdminObj admin{"admin", "secret"};
  HashPass(admin);
  EXPECT_EQ(admin.Username, "admin");
  // Same value as for "adminsecret" in the test above: user and password are joined without a
  // separator before hashing.
  EXPECT_EQ(admin.Password, "-CcP8R-NBG9GEA9CCC3Z1euWECBgr5E2Pse2-qVrElY=");
}

TEST(Records, ScriptTypeTextNamesTheTwoKnownTypes) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "JavaScript"}, {1, "Blockly"}, {5, "Unknown"}, {-1, "Unknown"}, {2, "Unknown"}};
  for (const auto& [type, text] : cases) {
    ScriptObj script;
    script.ScriptType = type;
    // A wrong text is set first to show that it is overwritten for every type, including those
    // that become "Unknown".
    script.ScriptTypeStr = "stale";
    ReconcileScriptType(script);
    EXPECT_EQ(script.ScriptTypeStr, text) << type;
  }
}

TEST(Records, EachKindWritesItsKeysInFieldOrderAndLeavesOutEmptyOptionalOnes) {
  // The empty string after "code" is ScriptMetaCode and the final nullopt is the unset
  // modification time.
  ScriptObj script{"abc", 1, "Blockly", "d", "code", "", {"p1", "p2"}, std::nullopt};
  ScriptObj meta = script;
  meta.ScriptMetaCode = "<xml/>";
  CronJob bare{"", "@daily", "FILE", "", "", {}, ""};
  CronJob full{"id1", "* * * * *", "SCRIPT", "f.js", "s1", {{"a", "1"}, {"b", ""}}, "i"};
  // Empty does not mean the same for every key: scriptMetaCode, fileName, scriptId, params and
  // info are left out, while whiteList stays as [] and ID as "". A parameter's empty value is
  // written too, and an unset time becomes 0001-01-01T00:00:00Z.
  const std::pair<OrderedJson, std::string> cases[] = {
      {RecordToJson(AdminObj{"admin", "h"}), R"({"user":"admin","pass":"h"})"},
      {RecordToJson(APIKey{"k", {}}), R"({"key":"k","whiteList":[]})"},
      {RecordToJson(APIKey{"k", {"10.0.0.0/8", "::1"}}), R"({"key":"k","whiteList":["10.0.0.0/8","::1"]})"},
      {RecordToJson(script),
       R"({"id":"abc","scriptType":1,"scriptTypeStr":"Blockly","description":"d","scriptCode":"code",)"
       R"("acceptedParams":["p1","p2"],"lastModified":"0001-01-01T00:00:00Z"})"},
      {RecordToJson(meta),
       R"({"id":"abc","scriptType":1,"scriptTypeStr":"Blockly","description":"d","scriptCode":"code",)"
       R"("scriptMetaCode":"\u003cxml/\u003e","acceptedParams":["p1","p2"],)"
       R"("lastModified":"0001-01-01T00:00:00Z"})"},
      {RecordToJson(SecretObj{"n", "a&b"}), R"({"name":"n","secret":"a\u0026b"})"},
      {RecordToJson(bare), R"({"ID":"","cronDef":"@daily","jobType":"FILE"})"},
      {RecordToJson(full),
       R"({"ID":"id1","cronDef":"* * * * *","jobType":"SCRIPT","fileName":"f.js","scriptId":"s1",)"
       R"("params":[{"name":"a","value":"1"},{"name":"b","value":""}],"info":"i"})"},
      {RecordToJson(InitObj{}), R"({"initTime":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(ToJsonText(json), text);
}

TEST(Records, DecodingMatchesKeysCaseInsensitivelyAndIgnoresUnknownKeysAndNulls) {
  StoreResult<AdminObj> admin =
      RecordFromJson<AdminObj>(Json::parse(R"({"USER":"a","Pass":"b","extra":[1],"user2":null})"));
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->Username, "a");
  EXPECT_EQ(admin->Password, "b");

  StoreResult<CronJob> cron = RecordFromJson<CronJob>(
      Json::parse(R"({"id":"x","params":[{"Name":"a","VALUE":"1"},null],"info":null,"scriptID":"s"})"));
  ASSERT_TRUE(cron.ok());
  EXPECT_EQ(cron->ID, "x");
  EXPECT_EQ(cron->ScriptID, "s");
  // The null element is not skipped: it becomes a parameter with default fields, so the array
  // keeps its length of 2.
  ASSERT_EQ(cron->Params.size(), 2u);
  EXPECT_EQ(cron->Params[0].Name, "a");
  EXPECT_EQ(cron->Params[0].Value, "1");
  EXPECT_EQ(cron->Params[1].Name, "");
}

TEST(Records, DecodingRefusesWrongTypesNamingTheKey) {
  // 1.5 is refused rather than truncated. 18446744073709551615 is 2^64 - 1, an integer but beyond
  // the signed 64-bit maximum of 9223372036854775807, hence its separate message.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "cannot decode record: expected a JSON object"},
      {"\"text\"", "cannot decode record: expected a JSON object"},
      {R"({"id":5})", R"(cannot decode "id": expected a string)"},
      {R"({"scriptType":1.5})", R"(cannot decode "scriptType": expected an integer)"},
      {R"({"scriptType":"1"})", R"(cannot decode "scriptType": expected an integer)"},
      {R"({"scriptType":18446744073709551615})", R"(cannot decode "scriptType": integer out of range)"},
      {R"({"acceptedParams":"a"})", R"(cannot decode "acceptedParams": expected an array of strings)"},
      {R"({"acceptedParams":["a",1]})", R"(cannot decode "acceptedParams": expected an array of strings)"},
      {R"({"lastModified":"2024-13-01T00:00:00Z"})",
       R"(cannot decode "lastModified": expected an RFC 3339 date-time)"},
      {R"({"lastModified":1700000000})", R"(cannot decode "lastModified": expected an RFC 3339 date-time)"},
  };
  for (const auto& [text, message] : cases) {
    StoreResult<ScriptObj> r = RecordFromJson<ScriptObj>(Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.status().code(), StoreErrc::kBadRecord);
    EXPECT_EQ(r.status().message(), message) << text;
  }
  StoreResult<CronJob> cron = RecordFromJson<CronJob>(Json::parse(R"({"params":[{"name":1}]})"));
  // An error inside an array element is reported under the key of the array, "params", not under
  // "name".
  EXPECT_EQ(cron.status().message(), R"(cannot decode "params": parameter name must be a string)");
}

// Folds the nested optional of ParseRFC3339 into one comparable value: nullopt for refused text,
// -1 for the zero instant, otherwise nanoseconds since 1970. A time exactly one nanosecond before
// 1970 would look like the zero instant, so no row uses it.
std::optional<std::int64_t> NanosOf(std::string_view text) {
  std::optional<Instant> when = ParseRFC3339(text);
  if (!when) return std::nullopt;
  if (!*when) return -1;  // the zero instant, read as unset
  return std::chrono::duration_cast<std::chrono::nanoseconds>((*when)->time_since_epoch()).count();
}

TEST(Rfc3339, ReadsOffsetsAndFractionsAndRefusesAnythingElse) {
  // Offsets are subtracted: 23:30:00.5+05:30 is 18:00:00.5 UTC, while -01:00 adds 3600 seconds. A
  // tenth fraction digit is cut off. Before 1970 the fraction still counts forward, so 23:59:59.9
  // is -1 s + 0.9 s = -100'000'000 ns. The year 1500 is well formed but refused; signed 64-bit
  // nanoseconds reach back only to 1677.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", -1},
      {"2024-02-29T23:30:00.5+05:30", 1709229600'500'000'000},
      {"2000-01-01T00:00:00.123456789-01:00", 946684800'123'456'789 + 3600'000'000'000},
      {"2000-01-01T00:00:00.1234567891Z", 946684800'123'456'789},
      {"1969-12-31T23:59:59.9Z", -100'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01t00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt},
      {"1500-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) EXPECT_EQ(NanosOf(text), nanos) << text;
}

TEST(Rfc3339, ReadsBackWhatTheRecordsWriteInAnyLocalZone) {
  // All nine fraction digits are in use, so any loss of precision on the way through the text
  // would show.
  Clock::time_point when = Clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  // POSIX zone strings count westward, so "IST-5:30" is 5:30 ahead of UTC; "EST5EDT" adds daylight
  // saving time.
  for (const char* zone : {"UTC0", "IST-5:30", "EST5EDT"}) {
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", zone, 1);
    tzset();
    std::string text = FormatRFC3339(when);
    std::optional<Instant> back = ParseRFC3339(text);
    // The zone is restored before the assertion, since a failing ASSERT_TRUE returns from the test
    // at once and would leave later tests in the wrong zone.
    saved.empty() ? unsetenv("TZ") : setenv("TZ", saved.c_str(), 1);
    tzset();
    ASSERT_TRUE(back && *back) << text;
    EXPECT_EQ(**back, when) << text;
  }
}

}  // namespace
}  // namespace ombrix

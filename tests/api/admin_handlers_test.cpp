/*
 * Calls the administration handlers directly, with no server in between, and compares status, body
 * and Location with the expected answers. The fixture gives them a real RecordStore in a temporary
 * directory and a fake scheduler that is just a list of strings, so a test can look behind an
 * answer at what was saved, scheduled or revoked. A test usually builds its handlers from Api(),
 * sends requests through Call() and then reads the store back. GoogleTest makes a new fixture for
 * each test, but the cases of a table inside one test share its store, and some rely on records
 * left by earlier cases.
 */
#include "api/admin_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "store/record_crypto.h"
#include "support/temp_dir.h"

namespace ombrix::api {
namespace {

using testing::TempDir;

// Kept in plain form because the stored verifier is recomputed from it when a test checks that the
// first administrator is unchanged.
const std::string kPassword = "first password";
const std::string kKey = "abcdefghijklmnopqrstuvwxyz0123456789AB";  // 38 letters and digits

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string content_type;
  // With exceptions turned off, a body that is not JSON gives a discarded value here instead of
  // throwing.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// dump() writes compact JSON without blanks, so the result can be compared with a response body
// byte for byte.
std::string MessageBody(const std::string& text) { return Json{{"message", text}}.dump(); }

// The parameter is unsigned char because std::isalnum is undefined for negative values. An empty
// string passes, which is why callers check the length as well.
bool IsAlnum(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Holds the store, the fake scheduler and the record of revocations that the handlers under test
// work on. The callbacks made by Api() capture this fixture, so they must not be used after it is
// gone.
class AdminHandlersTest : public ::testing::Test {
 protected:
  // Each test starts with exactly one administrator, "admin", saved with its verifier as a real
  // one would be. The check is an EXPECT because ASSERT macros return from the function, which a
  // constructor does not allow.
  AdminHandlersTest() {
    AdminObj admin{"admin", kPassword};
    HashPass(admin);
    EXPECT_TRUE(store_.Save(admin).ok());
  }

  // Serves one request with a handler; `param` fills the route's path parameter.
  Answer Call(const Handler& handler, const std::string& body = "",
              std::map<std::string, std::string> params = {}) {
    // Method and path are placeholders: no routing takes place, so a handler gets its path
    // parameters only from ctx.params. Request and response are locals of this call, so the answer
    // carries its values out.
    Request request{.method = "X", .path = "/", .body = body};
    Response response;
    Context ctx{request, response};
    ctx.params = std::move(params);
    handler(ctx);
    return {response.status, response.body, response.headers.Get("Location"),
            response.headers.Get("Content-Type")};
  }

  // Wires the handlers to the fixture: the store, a callback that adds a scheduler entry, one that
  // deletes an entry by ID, the export key, and one that notes whose tokens were revoked.
  AdminApi Api() {
    return {store_,
            [this](const CronJob& job) -> CronAddition {
              // The definition "bad" stands for one the scheduler refuses: the caller gets an
              // error text, no undo function, and nothing is added to the list.
              if (job.CronDef == "bad") return {"expected exactly 5 fields, found 1: [bad]", {}};
              std::string entry = job.ID + " " + job.CronDef;
              scheduled_.push_back(entry);
              // Success is an empty error plus an undo function. The entry is captured by value
              // because the undo may run after this callback has returned.
              return {std::nullopt, [this, entry] {
                        // Searches from the back, so the newest of several equal entries goes.
                        // base() points one past the element found, hence the step back: for a
                        // match at index 2, base() is index 3. The entry must still be in the list
                        // when the undo runs.
                        scheduled_.erase(std::find(scheduled_.rbegin(), scheduled_.rend(), entry).base() - 1);
                      }};
            },
            [this](const std::string& id) -> std::optional<std::string> {
              // Read when the callback runs and not when Api() is called, so a test can switch the
              // failure on between two requests.
              if (del_failure_) return *del_failure_;
              // The blank after the ID ends the match, so deleting "job1" does not hit an entry
              // such as "job10 * * * * *".
              auto it = std::find_if(scheduled_.begin(), scheduled_.end(),
                                     [&](const std::string& e) { return e.starts_with(id + " "); });
              if (it == scheduled_.end()) return "job ID not found";
              scheduled_.erase(it);
              return std::nullopt;
            },
            Sha256(export_passphrase_),
            [this](const std::string& name) { tokens_revoked_for_.push_back(name); }};
  }

  // Must be declared before store_, whose initialiser uses its path. Members are destroyed in
  // reverse order, so the directory also outlives the store.
  TempDir dir_;
  RecordStore store_{ConfigDir{dir_.path()}, Sha256("configuration key of the tests")};
  std::vector<std::string> scheduled_;           // "ID cronDef" of every scheduler entry
  std::vector<std::string> tokens_revoked_for_;  // administrators whose tokens were revoked
  // While set, deleting from the fake scheduler fails with this text and leaves scheduled_ as it
  // is.
  std::optional<std::string> del_failure_;
  // Differs from the passphrase of the store's key, so the export test can tell which of the two
  // keys was used.
  std::string export_passphrase_ = "export passphrase of these tests!!";
};

// Call() is given no path parameters here. The body would do for an administrator update, so for
// PutAdmin the refusal must come from the missing name and not from the payload.
TEST_F(AdminHandlersTest, EmptyPathParameterIsABadRequest) {
  AdminApi api = Api();
  const std::pair<const char*, Handler> handlers[] = {
      {"GetAdmin", GetAdmin(api)},         {"PutAdmin", PutAdmin(api)},     {"DelAdmin", DelAdmin(api)},
      {"GetAPIKey", GetAPIKey(api)},       {"PutAPIKey", PutAPIKey(api)},   {"DelAPIKey", DelAPIKey(api)},
      {"GetSecret", GetSecret(api)},       {"PutSecret", PutSecret(api)},   {"DelSecret", DelSecret(api)},
      {"GetScript", GetScript(api)},       {"PutScript", PutScript(api)},   {"DelScript", DelScript(api)},
      {"ExportScript", ExportScript(api)}, {"GetCronJob", GetCronJob(api)}, {"DelCronJob", DelCronJob(api)},
  };
  for (const auto& [what, handler] : handlers) {
    Answer a = Call(handler, R"({"user":"admin","pass":"x"})");
    EXPECT_EQ(a.status, 400) << what;
    EXPECT_EQ(a.body, MessageBody("Bad request")) << what;
  }
}

// Each handler is paired with the name of its own route parameter. Without a value under that name
// it would answer 400, as the test above shows, and never get as far as looking for the record.
TEST_F(AdminHandlersTest, ReadOfAMissingRecordIsNotFound) {
  AdminApi api = Api();
  const std::pair<Handler, const char*> handlers[] = {
      {GetAdmin(api), "username"},  {GetAPIKey(api), "key"},         {GetSecret(api), "secret"},
      {GetScript(api), "scriptid"}, {ExportScript(api), "scriptid"}, {GetCronJob(api), "jobid"},
  };
  for (const auto& [handler, param] : handlers) {
    Answer a = Call(handler, "", {{param, "nobody"}});
    EXPECT_EQ(a.status, 404) << param;
    EXPECT_EQ(a.body, MessageBody("Not found")) << param;
  }
}

// The constructor saves only an administrator, so no record of these four kinds has been written.
// A list must then be an empty array with status 200, not a 404. GetAdmins is left out because its
// list has one entry.
TEST_F(AdminHandlersTest, ListsOfKindsNeverCreatedAreEmpty) {
  AdminApi api = Api();
  for (const Handler& h : {GetAPIKeys(api), GetSecrets(api), GetScripts(api), GetCronJobs(api)}) {
    Answer a = Call(h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
  }
}

// "unknown" is deleted while "admin" is the only administrator, and the answer is still 404 and
// not the 403 for the last one: a missing name takes precedence over that rule.
TEST_F(AdminHandlersTest, DeleteOfAMissingRecordAnswersTheFamilyText) {
  AdminApi api = Api();
  const std::tuple<Handler, const char*, const char*> cases[] = {
      {DelAdmin(api), "username", "Administrator profile not found, deletion is impossible"},
      {DelAPIKey(api), "key", "API-Key not found, deletion is impossible"},
      {DelSecret(api), "secret", "Secret not found, deletion is impossible"},
      {DelScript(api), "scriptid", "Script not found, deletion is impossible"},
      {DelCronJob(api), "jobid", "Cron job not found"},
  };
  for (const auto& [handler, param, text] : cases) {
    Answer a = Call(handler, "", {{param, "unknown"}});
    EXPECT_EQ(a.status, 404) << param;
    EXPECT_EQ(a.body, MessageBody(text)) << param;
  }
}

// Administrators.

TEST_F(AdminHandlersTest, PostAdminAnswers) {
  // One request to PostAdmin and its expected answer. location is compared in every case, so an
  // empty one means that the response must carry no Location.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;  // the whole body; empty: only a non-empty message is expected
    std::string location;
  };
  // 65 characters are refused with the 'max' tag.
  const std::string long_name(65, 'u');
  const Case cases[] = {
      {"not JSON", "{", 400, MessageBody("invalid JSON in request body"), ""},
      {"not an object", "[]", 400, "", ""},
      {"no user", R"({"pass":"p"})", 400,
       MessageBody(
           "Key: 'AdminObj.Username' Error:Field validation for 'Username' failed on the 'required' tag"),
       ""},
      {"user too long", R"({"user":")" + long_name + R"(","pass":"p"})", 400,
       MessageBody("Key: 'AdminObj.Username' Error:Field validation for 'Username' failed on the 'max' tag"),
       ""},
      {"existing user", R"({"user":"admin","pass":"p"})", 409,
       MessageBody("User already exists, cannot overwrite"), ""},
      {"new user", R"({"user":"bob","pass":"p"})", 201,
       R"({"created":true,"admin":{"user":"bob","pass":"[REDACTED]"}})", "/v1/adm/administrators/bob"},
      {"name needing escapes", R"({"user":"a/b c","pass":"p"})", 201,
       R"({"created":true,"admin":{"user":"a/b c","pass":"[REDACTED]"}})",
       "/v1/adm/administrators/a%2Fb%20c"},
  };
  AdminApi api = Api();
  // The cases run in order against one store. In the last one the name is escaped for the
  // Location, "/" as %2F and the blank as %20, while the body shows it unchanged.
  for (const Case& c : cases) {
    Answer a = Call(PostAdmin(api), c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.answer.empty()) {
      EXPECT_FALSE(a.json().value("message", "").empty()) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.what;
    }
    EXPECT_EQ(a.location, c.location) << c.what;
  }
  // Stored with the verifier; the first administrator is untouched.
  EXPECT_EQ(store_.Load<AdminObj>("bob")->Password, Sha256str("bobp"));
  // The refused creation for "admin" carried the password "p"; had it been saved, the verifier
  // would now be that of "adminp".
  EXPECT_EQ(store_.Load<AdminObj>("admin")->Password, Sha256str("admin" + kPassword));
}

// The path decides which record is updated, not the "user" in the body. The name must be replaced
// before hashing, because the verifier covers name and password together: the result is
// Sha256str("adminnew"), not the hash of "othernew". The record "other" was saved without hashing,
// so its "x" shows plainly whether it was touched.
TEST_F(AdminHandlersTest, PutAdminUpdatesTheAdministratorOfThePath) {
  ASSERT_TRUE(store_.Save(AdminObj{"other", "x"}).ok());
  AdminApi api = Api();
  Answer a = Call(PutAdmin(api), R"({"user":"other","pass":"new"})", {{"username", "admin"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"updated":true,"admin":{"user":"admin","pass":"[REDACTED]"}})");
  EXPECT_EQ(store_.Load<AdminObj>("admin")->Password, Sha256str("adminnew"));
  EXPECT_EQ(store_.Load<AdminObj>("other")->Password, "x");

  // The body for "ghost" has no "user", yet it gets past the required check on Username and fails
  // only on the missing record. The name from the path therefore has to be filled in before
  // validation.
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"ghost", R"({"pass":"p"})", 403,
       MessageBody("User doesn't exists, cannot update non-existent object")},
      {"admin", R"({"user":"admin"})", 400,
       MessageBody(
           "Key: 'AdminObj.Password' Error:Field validation for 'Password' failed on the 'required' tag")},
      {"admin", "nope", 400, MessageBody("invalid JSON in request body")},
  };
  for (const auto& [user, body, status, answer] : cases) {
    Answer b = Call(PutAdmin(api), body, {{"username", user}});
    EXPECT_EQ(b.status, status) << body;
    EXPECT_EQ(b.body, answer) << body;
  }
  EXPECT_FALSE(store_.Exists<AdminObj>("ghost"));
  // None of the refused updates may have replaced the verifier set by the first one.
  EXPECT_EQ(store_.Load<AdminObj>("admin")->Password, Sha256str("adminnew"));
  // The one update that went through set a password: it ended that administrator's sessions.
  EXPECT_EQ(tokens_revoked_for_, std::vector<std::string>{"admin"});
}

// The whole bodies are compared, so the placeholder, the order of the keys and the absence of
// further members are all checked at once.
TEST_F(AdminHandlersTest, ReadsOfAdministratorsNeverShowTheVerifier) {
  AdminApi api = Api();
  Answer list = Call(GetAdmins(api));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"user":"admin","pass":"[REDACTED]"}])");
  Answer one = Call(GetAdmin(api), "", {{"username", "admin"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"user":"admin","pass":"[REDACTED]"})");
}

// The rule depends on how many administrators are left, not on the name "admin". With one record
// the deletion is refused, with two the first may go, and then "second" is the last one and is
// refused in turn.
TEST_F(AdminHandlersTest, TheLastAdministratorCannotBeDeleted) {
  AdminApi api = Api();
  const std::string last = MessageBody("This is the only administrator profile left, deletion is forbidden");
  Answer a = Call(DelAdmin(api), "", {{"username", "admin"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, last);
  EXPECT_TRUE(store_.Exists<AdminObj>("admin"));

  ASSERT_TRUE(store_.Save(AdminObj{"second", "x"}).ok());
  a = Call(DelAdmin(api), "", {{"username", "admin"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"deleted":true})");
  EXPECT_FALSE(store_.Exists<AdminObj>("admin"));

  a = Call(DelAdmin(api), "", {{"username", "second"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, last);
  EXPECT_TRUE(store_.Exists<AdminObj>("second"));
  // Only the deletion that happened revoked tokens.
  EXPECT_EQ(tokens_revoked_for_, std::vector<std::string>{"admin"});
}

// Secrets.

TEST_F(AdminHandlersTest, SecretValuesAreStoredButNeverAnswered) {
  AdminApi api = Api();
  Answer a = Call(PostSecret(api), R"({"name":"db pass","secret":"s3cr3t-value"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.location, "/v1/adm/secrets/db%20pass");
  EXPECT_EQ(a.body, R"({"created":true,"secret":{"name":"db pass","secret":"[REDACTED]"}})");
  ASSERT_TRUE(store_.Save(SecretObj{"other", "another-value"}).ok());

  // A braced list is evaluated from left to right, so the requests run in this order: "list" and
  // "one" see the first value, and the update follows. The checks below refer to the answers by
  // index.
  const std::pair<const char*, Answer> reads[] = {
      {"list", Call(GetSecrets(api))},
      {"one", Call(GetSecret(api), "", {{"secret", "db pass"}})},
      {"update", Call(PutSecret(api), R"({"name":"db pass","secret":"n3w-value"})", {{"secret", "db pass"}})},
      {"create again", Call(PostSecret(api), R"({"name":"other","secret":"x-value"})")},
  };
  for (const auto& [what, answer] : reads) {
    // Each answer is searched for every value, including those just sent, so a handler that echoes
    // the request fails too, and so does the 409 answer.
    for (const char* value : {"s3cr3t-value", "another-value", "n3w-value", "x-value"})
      EXPECT_EQ(answer.body.find(value), std::string::npos) << what << ": " << answer.body;
  }
  // The entries are sorted as text so that the test does not depend on the order in which the
  // store lists them.
  std::vector<std::string> listed;
  for (const Json& j : reads[0].second.json()) listed.push_back(j.dump());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{R"({"name":"db pass","secret":"[REDACTED]"})",
                                              R"({"name":"other","secret":"[REDACTED]"})"}));
  EXPECT_EQ(reads[1].second.body, R"({"name":"db pass","secret":"[REDACTED]"})");
  EXPECT_EQ(reads[2].second.status, 200);
  EXPECT_EQ(reads[2].second.body, R"({"updated":true,"secret":{"name":"db pass","secret":"[REDACTED]"}})");
  EXPECT_EQ(reads[3].second.status, 409);
  EXPECT_EQ(reads[3].second.body, MessageBody("Secret already exists, cannot overwrite"));
  // The update took effect, while the refused second creation left "another-value" in place.
  EXPECT_EQ(store_.Load<SecretObj>("db pass")->Secret, "n3w-value");
  EXPECT_EQ(store_.Load<SecretObj>("other")->Secret, "another-value");
}

// Unlike administrators, secrets are not renamed to match the path: a differing name in the body
// is refused with 400. With matching names but no record the answer is 403. Neither refusal may
// create a record, which the last two checks confirm.
TEST_F(AdminHandlersTest, PutSecretRefusals) {
  AdminApi api = Api();
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"a", R"({"name":"b","secret":"v"})", 400,
       MessageBody("Secret name in URL and secret name in JSON object payload do not match")},
      {"a", R"({"name":"a","secret":"v"})", 403,
       MessageBody("Secret doesn't exists, cannot update non-existent object")},
  };
  for (const auto& [name, body, status, answer] : cases) {
    Answer a = Call(PutSecret(api), body, {{"secret", name}});
    EXPECT_EQ(a.status, status) << body;
    EXPECT_EQ(a.body, answer) << body;
  }
  EXPECT_FALSE(store_.Exists<SecretObj>("a"));
  EXPECT_FALSE(store_.Exists<SecretObj>("b"));
}

// The records are saved straight into the store, so deletion is tested without relying on the
// creating handlers.
TEST_F(AdminHandlersTest, DeleteRemovesTheRecordOfEachFamily) {
  ASSERT_TRUE(store_.Save(SecretObj{"s", "v"}).ok());
  ASSERT_TRUE(store_.Save(APIKey{kKey, {}}).ok());
  ASSERT_TRUE(store_.Save(ScriptObj{.ID = "script0123456789"}).ok());
  AdminApi api = Api();
  EXPECT_EQ(Call(DelSecret(api), "", {{"secret", "s"}}).body, R"({"deleted":true})");
  EXPECT_EQ(Call(DelAPIKey(api), "", {{"key", kKey}}).body, R"({"deleted":true})");
  EXPECT_EQ(Call(DelScript(api), "", {{"scriptid", "script0123456789"}}).body, R"({"deleted":true})");
  EXPECT_FALSE(store_.Exists<SecretObj>("s"));
  EXPECT_FALSE(store_.Exists<APIKey>(kKey));
  EXPECT_FALSE(store_.Exists<ScriptObj>("script0123456789"));
}

// API keys.

TEST_F(AdminHandlersTest, WhitelistEntriesMustBeAddressesOrNetworks) {
  // A prefix may go up to 32 for IPv4 and 128 for IPv6, so /33 and /129 fail. It must consist of
  // digits only, which rules out "", "+8", "8x" and "8/8", and the address must be complete, which
  // rules out "10.1.2". Host names are refused, and so is an IPv4-mapped IPv6 address with a
  // prefix.
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},      {"192.168.0.0/16", true},
      {"0.0.0.0/0", true},     {"2001:db8::/32", true},
      {"::1", true},           {"::/128", true},
      {"10.0.0.0/33", false},  {"2001:db8::/129", false},
      {"localhost", false},    {"10.0.0.0/", false},
      {"/8", false},           {"10.0.0.0/+8", false},
      {"10.0.0.0/8x", false},  {"", false},
      {"10.1.2", false},       {"::ffff:1.2.3.0/120", false},
      {"10.0.0.0/8/8", false},
  };
  for (const auto& [entry, ok] : cases) EXPECT_EQ(IsAddressOrNetwork(entry), ok) << entry;
}

// Without a key in the body the handler makes one of 44 letters and digits; a given key is checked
// for length and alphabet. The creation at the top stays in the store and counts in the final
// total.
TEST_F(AdminHandlersTest, PostAPIKeyAnswers) {
  AdminApi api = Api();
  Answer made = Call(PostAPIKey(api), "{}");
  EXPECT_EQ(made.status, 201);
  Json j = made.json();
  std::string key = j["apiKey"].value("key", "");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(IsAlnum(key)) << key;
  // Comparing parsed values ignores the order of keys but not extra or missing members: an empty
  // whitelist must appear as [], not be left out.
  EXPECT_EQ(j, (Json{{"created", true}, {"apiKey", {{"key", key}, {"whiteList", Json::array()}}}}));
  EXPECT_EQ(made.location, "/v1/adm/apikeys/" + key);
  EXPECT_TRUE(store_.Exists<APIKey>(key));

  const std::string whitelist =
      MessageBody("At least one item in the whitelist is not an IP address nor a Network");
  // Builds the validation message for Key; only the name of the failed rule differs between the
  // cases.
  auto field = [](const char* tag) {
    return MessageBody(std::string("Key: 'APIKey.Key' Error:Field validation for 'Key' failed on the '") +
                       tag + "' tag");
  };
  // The order matters at the end: "same key again" finds the record that "given key" has just
  // saved. The key with a dash is 37 characters long, one fewer than the accepted kKey, so it is
  // refused for the dash and not for its length.
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"host name in whitelist", R"({"whiteList":["10.0.0.1","example.com"]})", 400, whitelist},
      {"key too short", R"({"key":"abc"})", 400, field("min")},
      {"key too long", R"({"key":")" + std::string(65, 'k') + R"("})", 400, field("max")},
      {"key with a dash", R"({"key":"abcdefghij-klmnopqrstuvwxyz0123456789"})", 400, field("alphanum")},
      {"whitelist not a list", R"({"whiteList":"10.0.0.1"})", 400, ""},
      {"given key", R"({"key":")" + kKey + R"(","whiteList":["10.0.0.0/8"]})", 201,
       R"({"created":true,"apiKey":{"key":")" + kKey + R"(","whiteList":["10.0.0.0/8"]}})"},
      {"same key again", R"({"key":")" + kKey + R"("})", 409,
       MessageBody("API-Key already exists, cannot overwrite")},
  };
  for (const auto& [what, body, status, answer] : cases) {
    Answer a = Call(PostAPIKey(api), body);
    EXPECT_EQ(a.status, status) << what;
    // An empty answer means that only the status is checked.
    if (!answer.empty()) {
      EXPECT_EQ(a.body, answer) << what;
    }
  }
  StoreResult<std::vector<APIKey>> keys = store_.List<APIKey>();
  ASSERT_TRUE(keys.ok());
  // The two are the generated key and kKey; a refused request that had saved something would raise
  // the count.
  EXPECT_EQ(keys->size(), 2u);
  // The refused repeat named no whitelist, so an overwrite would show here as an empty list.
  EXPECT_EQ(store_.Load<APIKey>(kKey)->WhiteList, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(AdminHandlersTest, PutAPIKeyAnswers) {
  ASSERT_TRUE(store_.Save(APIKey{kKey, {"10.0.0.1"}}).ok());
  // Has the same length and alphabet as kKey, so it passes the key rules and the "missing" case
  // gets as far as looking for the record.
  const std::string other = "zyxwvutsrqponmlkjihgfedcba9876543210AB";
  AdminApi api = Api();
  // "mismatch" names a key that has no record either, yet the answer is 400: the comparison with
  // the path comes before the lookup. The update stands last, so the whitelist checked after the
  // loop is the one it wrote.
  const std::tuple<const char*, std::string, std::string, int, std::string> cases[] = {
      {"mismatch", kKey, R"({"key":")" + other + R"("})", 400,
       MessageBody("API-Key in URL and API-Key in JSON object payload do not match")},
      {"bad whitelist", kKey, R"({"key":")" + kKey + R"(","whiteList":["10.0.0.0/40"]})", 400,
       MessageBody("At least one item in the whitelist is not an IP address nor a Network")},
      {"missing", other, R"({"key":")" + other + R"("})", 403,
       MessageBody("API-Key doesn't exists, cannot update non-existent object")},
      {"update", kKey, R"({"key":")" + kKey + R"(","whiteList":["::1"]})", 200,
       R"({"updated":true,"apiKey":{"key":")" + kKey + R"(","whiteList":["::1"]}})"},
  };
  for (const auto& [what, path, body, status, answer] : cases) {
    Answer a = Call(PutAPIKey(api), body, {{"key", path}});
    EXPECT_EQ(a.status, status) << what;
    EXPECT_EQ(a.body, answer) << what;
  }
  EXPECT_EQ(store_.Load<APIKey>(kKey)->WhiteList, std::vector<std::string>{"::1"});
  EXPECT_FALSE(store_.Exists<APIKey>(other));
}

// Scripts.

TEST_F(AdminHandlersTest, AcceptedParamsLoseAccentsAndBlanks) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {}},
      {{"a", " ", "  b c\t", "", "\n", "d"}, {"a", "b c", "d"}},
      {{" \t\r\n\v\fx "}, {"x"}},
      {{"z", "y"}, {"z", "y"}},
      // Precomposed and combining accents alike; letters without a decomposition stay.
      {{"  Crème brûlée ", "A\u030angstr\u00f6m", "ÉÇÑŞŻ", "øßł", "日本"},
       {"Creme brulee", "Angstrom", "ECNSZ", "øßł", "日本"}},
      {{"\u0301"}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanAcceptedParams(in), out);
}

// Creating a script makes an ID of 22 letters and digits, cleans the parameters, stamps the time
// and sets the type text from the type: type 1 gives "Blockly" although the request says "made
// up".
TEST_F(AdminHandlersTest, PostScriptAnswers) {
  AdminApi api = Api();
  Clock::time_point before = Clock::now();
  Answer made = Call(PostScript(api),
                     R"({"scriptType":1,"scriptTypeStr":"made up","description":"d","scriptCode":"c();",)"
                     R"("acceptedParams":["p1"," ","  p2  "]})");
  Clock::time_point after = Clock::now();
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.json()["script"].value("id", "");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(IsAlnum(id)) << id;
  EXPECT_EQ(made.location, "/v1/adm/scripts/" + id);
  StoreResult<ScriptObj> stored = store_.Load<ScriptObj>(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->AcceptedParams, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(stored->ScriptTypeStr, "Blockly");
  EXPECT_EQ(stored->ScriptCode, "c();");
  ASSERT_TRUE(stored->LastModified.has_value());
  // The lower bound is rounded down to the second, so a stamp stored in whole seconds passes: with
  // a start at 5.7 s, a stored 5 s is still accepted.
  EXPECT_GE(*stored->LastModified, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*stored->LastModified, after);
  // The expected body is built from the stored record, so the answer must show what was saved,
  // cleaned values included. It is dumped and parsed again to compare two values of the same JSON
  // type.
  OrderedJson expected = {{"created", true}, {"script", RecordToJson(*stored)}};
  EXPECT_EQ(made.json(), Json::parse(expected.dump()));

  auto field = [](const char* tag) {
    return MessageBody(std::string("Key: 'ScriptObj.ID' Error:Field validation for 'ID' failed on the '") +
                       tag + "' tag");
  };
  // The ID with a blank has 18 characters, between the lengths refused as too short and too long,
  // so only the blank can fail it.
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"id too short", R"({"id":"abc"})", 400, field("min")},
      {"id too long", R"({"id":")" + std::string(33, 'i') + R"("})", 400, field("max")},
      {"id with blank", R"({"id":"abcdefgh ijklmnopq"})", 400, field("alphanum")},
      {"type not a number", R"({"scriptType":"x"})", 400, ""},
      {"existing id", R"({"id":")" + id + R"("})", 409,
       MessageBody("Script already exists, cannot overwrite")},
  };
  for (const auto& [what, body, status, answer] : cases) {
    Answer a = Call(PostScript(api), body);
    EXPECT_EQ(a.status, status) << what;
    if (!answer.empty()) {
      EXPECT_EQ(a.body, answer) << what;
    }
  }
  // The refused request carried no code, so an overwrite would have left this empty.
  EXPECT_EQ(store_.Load<ScriptObj>(id)->ScriptCode, "c();");
}

// The mismatching ID has no record, yet the answer is 400, so path and body are compared first.
// "short" is the same in both, passes that comparison and then fails the length rule.
TEST_F(AdminHandlersTest, PutScriptAnswers) {
  const std::string id = "script0123456789";
  ASSERT_TRUE(store_.Save(ScriptObj{.ID = id, .ScriptCode = "old()"}).ok());
  AdminApi api = Api();
  const std::tuple<const char*, std::string, std::string, int, std::string> cases[] = {
      {"mismatch", id, R"({"id":"script0123456780"})", 400,
       MessageBody("Script ID in URL and script ID in JSON object payload do not match")},
      {"invalid id", "short", R"({"id":"short"})", 400,
       MessageBody("Key: 'ScriptObj.ID' Error:Field validation for 'ID' failed on the 'min' tag")},
      {"missing", "script0123456780", R"({"id":"script0123456780"})", 403,
       MessageBody("Script doesn't exists, cannot update non-existent object")},
  };
  for (const auto& [what, path, body, status, answer] : cases) {
    Answer a = Call(PutScript(api), body, {{"scriptid", path}});
    EXPECT_EQ(a.status, status) << what;
    EXPECT_EQ(a.body, answer) << what;
  }
  Clock::time_point before = Clock::now();
  Answer a = Call(PutScript(api),
                  R"({"id":")" + id +
                      R"(","scriptType":0,"scriptTypeStr":"as sent","scriptCode":"new();",)"
                      R"("acceptedParams":[""," q "]})",
                  {{"scriptid", id}});
  EXPECT_EQ(a.status, 200) << a.body;
  StoreResult<ScriptObj> stored = store_.Load<ScriptObj>(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ScriptCode, "new();");
  // An update keeps the type text as sent, although type 0 would give "JavaScript"; only creation
  // derives it.
  EXPECT_EQ(stored->ScriptTypeStr, "as sent");
  EXPECT_EQ(stored->AcceptedParams, std::vector<std::string>{"q"});
  ASSERT_TRUE(stored->LastModified.has_value());
  EXPECT_GE(*stored->LastModified, std::chrono::floor<std::chrono::seconds>(before));
  OrderedJson expected = {{"updated", true}, {"script", RecordToJson(*stored)}};
  EXPECT_EQ(a.json(), Json::parse(expected.dump()));
}

// The list works out the type text anew and drops both code fields, while reading a single script
// returns the record as stored, with its code and the text "stale".
TEST_F(AdminHandlersTest, ScriptListLeavesTheCodeOutAndDerivesTheTypeText) {
  const std::pair<std::int64_t, const char*> types[] = {{0, "JavaScript"}, {1, "Blockly"}, {7, "Unknown"}};
  for (const auto& [type, text] : types) {
    // Fifteen characters plus the digit of the type give IDs of 16. The description holds the
    // expected type text, so each listed entry can be checked against itself whatever the order of
    // the list.
    ScriptObj s{.ID = "script000000000" + std::to_string(type),
                .ScriptType = type,
                .ScriptTypeStr = "stale",
                .Description = text,
                .ScriptCode = "secretCode()",
                .ScriptMetaCode = "meta",
                .AcceptedParams = {"a"}};
    ASSERT_TRUE(store_.Save(s).ok());
  }
  AdminApi api = Api();
  Answer list = Call(GetScripts(api));
  EXPECT_EQ(list.status, 200);
  // Searching the raw text finds leaked code under whatever key it might appear.
  EXPECT_EQ(list.body.find("secretCode"), std::string::npos);
  EXPECT_EQ(list.body.find("meta"), std::string::npos);
  Json all = list.json();
  ASSERT_EQ(all.size(), 3u);
  for (const Json& entry : all) {
    std::vector<std::string> keys;
    for (auto& [k, v] : entry.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"acceptedParams", "description", "id", "lastModified",
                                              "scriptType", "scriptTypeStr"}));
    EXPECT_EQ(entry["scriptTypeStr"], entry["description"]);
  }
  Answer one = Call(GetScript(api), "", {{"scriptid", "script0000000001"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["scriptCode"], "secretCode()");
  EXPECT_EQ(one.json()["scriptTypeStr"], "stale");
}

// An export is Base64 text of the script sealed with AES-GCM under the hash of the export
// passphrase. The accented letter in the code makes sure that sizes and content are handled as
// bytes.
TEST_F(AdminHandlersTest, ExportedScriptOpensWithTheExportKey) {
  const std::string code = "console.log('héllo');\n";
  ASSERT_TRUE(store_.Save(ScriptObj{.ID = "script0123456789", .ScriptCode = code}).ok());
  AdminApi api = Api();
  Answer a = Call(ExportScript(api), "", {{"scriptid", "script0123456789"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body.find_first_of("\r\n"), std::string::npos);
  std::optional<std::string> blob = Base64Decode(a.body);
  ASSERT_TRUE(blob.has_value());
  // A nonce of 12 bytes comes first and a tag of 16 closes the blob. The code is 23 bytes, since é
  // takes two in UTF-8, so the blob is 51.
  EXPECT_EQ(blob->size(), 12 + code.size() + 16);
  EXPECT_EQ(AesGcmOpen(Sha256(export_passphrase_), *blob), code);
  // The store's own key must not open an export: whoever receives the export key can read exports
  // but not the stored records.
  EXPECT_FALSE(AesGcmOpen(Sha256("configuration key of the tests"), *blob).has_value());
  EXPECT_NE(Call(ExportScript(api), "", {{"scriptid", "script0123456789"}}).body, a.body);  // fresh nonce
}

// Cron jobs.

TEST_F(AdminHandlersTest, PostCronJobAddsToTheSchedulerAndTheStore) {
  AdminApi api = Api();
  Answer a = Call(PostCronJob(api), R"({"cronDef":"* * * * *","jobType":"FILE","fileName":"x.js"})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json()["job"].value("ID", "");
  EXPECT_EQ(id.size(), 44u);
  // API keys and script IDs consist of letters and digits, but a cron ID may also contain - _ .
  // and =, so the expected Location goes through the escaping function.
  EXPECT_EQ(a.location, "/v1/adm/cronjobs/" + EscapePathSegment(id));
  // The whole job is compared, so the empty scriptId, params and info must be absent from the
  // answer.
  EXPECT_EQ(
      a.json(),
      (Json{{"created", true},
            {"job", {{"ID", id}, {"cronDef", "* * * * *"}, {"jobType", "FILE"}, {"fileName", "x.js"}}}}));
  EXPECT_EQ(scheduled_, std::vector<std::string>{id + " * * * * *"});
  EXPECT_TRUE(store_.Exists<CronJob>(id));

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string bad_id = MessageBody(
      "Cron job ID must be 1 to 128 letters, digits or the characters - _ . = and must not start with a "
      "point");
  // IDs are neither trimmed nor replaced: " a " is refused, and " " does not count as a missing ID
  // for which one would be made. The 129 characters lie just over the limit of 128.
  const Case cases[] = {
      {"rejected definition", R"({"ID":"fresh","cronDef":"bad"})", 409,
       MessageBody("expected exactly 5 fields, found 1: [bad]")},
      {"existing ID", R"({"ID":")" + id + R"(","cronDef":"0 * * * *"})", 409,
       MessageBody("CronJob already exists, cannot overwrite")},
      {"ID that cannot be a file name", R"({"ID":"../escape","cronDef":"0 * * * *"})", 400, bad_id},
      {"ID of one blank", R"({"ID":" ","cronDef":"0 * * * *"})", 400, bad_id},
      {"ID of blanks around a name", R"({"ID":" a ","cronDef":"0 * * * *"})", 400, bad_id},
      {"hidden file name", R"({"ID":".a","cronDef":"0 * * * *"})", 400, bad_id},
      {"ID longer than a file name may be",
       R"({"ID":")" + std::string(300, 'a') + R"(","cronDef":"0 * * * *"})", 400, bad_id},
      {"ID one longer than allowed", R"({"ID":")" + std::string(129, 'a') + R"(","cronDef":"0 * * * *"})",
       400, bad_id},
  };
  for (const Case& c : cases) {
    Answer b = Call(PostCronJob(api), c.body);
    EXPECT_EQ(b.status, c.status) << c.what;
    EXPECT_EQ(b.body, c.answer) << c.what;
    // No answer may reveal where the store keeps its files.
    EXPECT_EQ(b.body.find(dir_.path().string()), std::string::npos) << c.what;
    // Checked after each case, so that a refused request that leaves an entry behind is reported
    // by name.
    EXPECT_EQ(scheduled_, std::vector<std::string>{id + " * * * * *"}) << c.what;
  }
  // When the scheduler refuses a definition, no record may be left for it.
  EXPECT_FALSE(store_.Exists<CronJob>("fresh"));
  EXPECT_EQ(store_.Load<CronJob>(id)->CronDef, "* * * * *");
  EXPECT_EQ(Call(PostCronJob(api), "nope").status, 400);
}

// A creation whose record cannot be saved takes back its own scheduler entry, never
// an older entry of the same ID (here one whose record file was replaced by a folder).
TEST_F(AdminHandlersTest, PostCronJobRollsBackOnlyItsOwnEntry) {
  AdminApi api = Api();
  ASSERT_EQ(Call(PostCronJob(api), R"({"ID":"job1","cronDef":"1 * * * *"})").status, 201);
  // With a folder in place of the record file, the store finds no readable record to refuse over,
  // but the save fails. By then "job1 2 * * * *" has been scheduled and must be undone. Deleting
  // by ID would take the first match, "job1 1 * * * *", which is the entry that has to stay.
  std::filesystem::remove(dir_.path() / "cfg/cron/job1");
  std::filesystem::create_directories(dir_.path() / "cfg/cron/job1");
  Answer a = Call(PostCronJob(api), R"({"ID":"job1","cronDef":"2 * * * *"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, MessageBody("Internal server error"));
  EXPECT_EQ(scheduled_, std::vector<std::string>{"job1 1 * * * *"});
  // "max" and 125 more characters make an ID of exactly 128, the longest one allowed.
  ASSERT_EQ(
      Call(PostCronJob(api), R"({"ID":"max)" + std::string(125, 'x') + R"(","cronDef":"1 * * * *"})").status,
      201);
}

TEST_F(AdminHandlersTest, DelCronJobRemovesFileAndSchedulerEntry) {
  AdminApi api = Api();
  Answer a = Call(PostCronJob(api), R"({"ID":"job1","cronDef":"* * * * *","jobType":"FILE"})");
  ASSERT_EQ(a.status, 201) << a.body;
  Answer b = Call(DelCronJob(api), "", {{"jobid", "job1"}});
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, R"({"deleted":true})");
  EXPECT_TRUE(scheduled_.empty());
  EXPECT_FALSE(store_.Exists<CronJob>("job1"));

  ASSERT_EQ(Call(PostCronJob(api), R"({"ID":"job2","cronDef":"* * * * *"})").status, 201);
  // From here on the fake scheduler refuses to delete. The answer passes its text on with status
  // 500, yet the record is gone: removing the file does not depend on the scheduler's success.
  del_failure_ = "catastrophic error during Job type conversion";
  b = Call(DelCronJob(api), "", {{"jobid", "job2"}});
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, MessageBody("catastrophic error during Job type conversion"));
  EXPECT_FALSE(store_.Exists<CronJob>("job2"));
}

// The list fills info by job type: a FILE job shows its file name, even over an older text, and a
// SCRIPT job shows the description of its script. A job whose script is missing, or whose type is
// neither of these, keeps the info it had.
TEST_F(AdminHandlersTest, CronListFillsInfo) {
  ASSERT_TRUE(store_.Save(ScriptObj{.ID = "script0123456789", .Description = "nightly"}).ok());
  CronJob jobs[] = {
      {.ID = "a", .CronDef = "* * * * *", .JobType = "FILE", .FileName = "f.js", .Info = "old"},
      {.ID = "b", .CronDef = "* * * * *", .JobType = "SCRIPT", .ScriptID = "script0123456789"},
      {.ID = "c", .CronDef = "* * * * *", .JobType = "SCRIPT", .ScriptID = "missing", .Info = "kept"},
      {.ID = "d", .CronDef = "* * * * *", .JobType = "OTHER", .FileName = "g.js", .Info = "as is"},
  };
  for (CronJob& j : jobs) ASSERT_TRUE(store_.Save(j).ok());
  AdminApi api = Api();
  Answer list = Call(GetCronJobs(api));
  ASSERT_EQ(list.status, 200);
  std::map<std::string, std::string> info;
  // Collecting by ID makes the comparison independent of the order of the list.
  for (const Json& j : list.json()) info[j.value("ID", "")] = j.value("info", "");
  EXPECT_EQ(info, (std::map<std::string, std::string>{
                      {"a", "f.js"}, {"b", "nightly"}, {"c", "kept"}, {"d", "as is"}}));
  Answer one = Call(GetCronJob(api), "", {{"jobid", "a"}});
  EXPECT_EQ(one.status, 200);
  // Reading a single job returns the stored info, so what the list fills in is not written back.
  EXPECT_EQ(one.json().value("info", ""), "old");
}

}  // namespace
}  // namespace ombrix::api

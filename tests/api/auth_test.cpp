/*
 * Sends requests straight into a Router, with no network, and checks what login, logout, the token
 * guards and the API-key guard answer. The AuthTest fixture gives each test its own record store
 * in a temporary directory, its own lists of issued and revoked tokens and a clock that stands
 * still at kNow. Routers built by Routes share that state and differ in their signing secret,
 * which is how one test plays a restart. Tokens come from the login route or from Forge, which can
 * also make ones that login would not issue. Two tests leave the fixture aside and call
 * VerifyAdminToken and WhitelistAdmits directly.
 */
#include "api/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/admin_handlers.h"
#include "api/auth_ip_match.h"
#include "api/auth_tokens.h"
#include "api/router.h"
#include "core/crypto.h"
#include "store/record_crypto.h"
#include "support/temp_dir.h"

namespace ombrix::api {
namespace {

using testing::TempDir;

// In seconds. The exp, nbf and iat claims below are offsets from this value, so the results do not
// depend on the day the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "token-signing secret of this process";
// The colons are deliberate test data: in "admin:pa:ss:word" the user name ends at the first colon
// and the rest, colons included, is the password.
const std::string kPassword = "pa:ss:word";
// Saved with a whitelist of one network and one single address; kOpenKey is saved with an empty
// whitelist, and kSwappedKey is not saved at all but gets a copy of kOpenKey's file.
const std::string kFencedKey = "fenced0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kOpenKey = "open0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kSwappedKey = "swapped0123456789abcdefghijklmnopqrstuvwxyz";

// Turns standard base64 into the URL alphabet and cuts the padding. For empty input
// find_last_not_of gives npos, npos + 1 wraps to 0, and erase(0) leaves the string empty.
std::string Base64Url(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  s.erase(s.find_last_not_of('=') + 1);
  return s;
}

// Reverses Base64Url and parses the result. The padding is restored first: 6 characters get two
// '=', while 8 get none because the outer % 4 turns 4 into 0. A segment that does not decode
// becomes JSON null, which then fails the caller's comparison.
Json SegmentJson(std::string_view segment) {
  std::string s(segment);
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  s.append((4 - s.size() % 4) % 4, '=');
  return Json::parse(Base64Decode(s).value_or("null"));
}

// HMAC of the signing input, made with OpenSSL directly so that tokens are checked
// against the standard form and not against the code under test.
std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& input) {
  // Large enough for the longest digest OpenSSL has; HMAC writes the real length to `size`, which
  // is 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &size);
  // Built with an explicit length because a digest may contain zero bytes, which would cut a C
  // string short.
  return Base64Url(std::string(reinterpret_cast<char*>(out), size));
}

// A compact token with any header and claims; methods other than HS256/384/512 get a
// made-up signature (or none for "none").
std::string Forge(const std::string& alg, const Json& claims, const std::string& key = kSecret) {
  // The signature covers both encoded segments and the dot between them, so the input is put
  // together before the method is looked at.
  std::string input = Base64Url(Json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + Base64Url(claims.dump());
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  // "none" leaves the third segment empty but keeps the second dot, so the token still has three
  // segments and is judged by its method, not by its shape.
  return input + "." + (md ? Hmac(md, key, input) : alg == "none" ? "" : Base64Url("not a signature"));
}

// Starts from claims that verify at kNow and lays `extra` over them. A null value removes a claim:
// {{"exp", nullptr}} gives a token without expiry, while {{"exp", kNow - 1}} gives one that has
// expired.
Json Claims(Json extra = Json::object()) {
  Json c = {{"name", "admin"}, {"admin", true}, {"exp", kNow + 60}};
  // Both branches are cast to void because erase and assignment have different types, which the
  // conditional operator would not accept.
  for (auto& [k, v] : extra.items()) v.is_null() ? void(c.erase(k)) : void(c[k] = v);
  return c;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One header, or none when `value` is empty.
HeaderList Header(const std::string& name, const std::string& value) {
  return value.empty() ? HeaderList{} : HeaderList{{name, value}};
}

// What one request left behind. `errors` comes from the Context and not from the response, so a
// test can tell the reasons apart when several refusals share a 401 with an empty body.
struct Answer {
  int status;
  std::string body;
  std::vector<std::string> errors;
};

// GoogleTest builds a new fixture for each test, so a token revoked or an administrator deleted in
// one test does not show up in another.
class AuthTest : public ::testing::Test {
 protected:
  // Uses EXPECT and not ASSERT, since the fatal assertions return from the function and cannot be
  // used in a constructor.
  AuthTest() {
    AdminObj admin{"admin", kPassword};
    HashPass(admin);
    EXPECT_TRUE(store_.Save(admin).ok());
    EXPECT_TRUE(store_.Save(APIKey{kFencedKey, {"192.168.0.0/16", "10.1.2.3"}}).ok());
    EXPECT_TRUE(store_.Save(APIKey{kOpenKey, {}}).ok());
    // A record file that turns up under another key's name.
    std::filesystem::path keys = dir_.path() / "cfg" / "apikeys";
    // Record files are named by the hash of their key. The copy lets a lookup of kSwappedKey find
    // a file whose content belongs to kOpenKey, and the guard has to answer "API-Key not valid"
    // instead of admitting it.
    std::filesystem::copy_file(keys / Sha256str(kOpenKey), keys / Sha256str(kSwappedKey));
  }

  // The token life of 60 minutes is where the kNow + 3600 expected of issued tokens comes from.
  // The store and both token lists are the fixture's own, so two routers made with different
  // secrets still see the same administrators and revocations.
  AuthSettings Settings(const std::string& secret) {
    return {store_, revoked_, issued_, secret, std::chrono::minutes(60), [] { return kNow; }};
  }

  // The routes as the service's table installs them, without the initialisation check
  // and the login limiter, which belong to other layers.
  Router Routes(const std::string& secret) {
    Router r;
    AuthSettings s = Settings(secret);
    r.Add("GET", "/login", {}, Login(s));
    // Logout has no JwtPrecheck in front of it, unlike the administrator routes. That is why a
    // request without a token gets 401 here but 400 with a message on /v1/adm/info.
    r.Add("GET", "/logout", {JwtAuthenticator(s)}, Logout(s));
    r.Add("GET", "/v1/adm/info", {JwtPrecheck(s), JwtAuthenticator(s)}, [](Context& ctx) {
      ctx.response.Json(200, {{"name", ctx.token->name}});
    });
    // Echoes the key name the guard left in the context, so a test sees which key was admitted and
    // not just that the request passed.
    r.Add("GET", "/v1/jobs/:jobid", {SpecialAPIKey(s)}, [](Context& ctx) {
      ctx.response.Json(200, {{"key", ctx.api_key_name}});
    });
    // The administrator handlers, wired to revoke tokens as the service wires them.
    AdminApi admins{.store = store_, .revoke_tokens = [this](const std::string& name) {
                      RevokeTokensOf(name, issued_, revoked_);
                    }};
    // The same two guards, in the same order, as on /v1/adm/info: a token refused there is refused
    // here before a handler can change the store.
    std::vector<Layer> chain = {JwtPrecheck(s), JwtAuthenticator(s)};
    r.Add("POST", "/v1/adm/administrators", chain, PostAdmin(admins));
    r.Add("PUT", "/v1/adm/administrators/:username", chain, PutAdmin(admins));
    r.Add("DELETE", "/v1/adm/administrators/:username", chain, DelAdmin(admins));
    return r;
  }

  // Stands in for the server: it fills in client_address itself, which the API-key guard compares
  // with the whitelist, and serves the request synchronously. Without a `router` the fixture's own
  // is used.
  Answer Send(Request request, const std::string& client = "127.0.0.1", const Router* router = nullptr) {
    Response response;
    Context ctx{request, response};
    ctx.client_address = client;
    (router ? *router : router_).Serve(ctx);
    return {response.status, response.body, ctx.errors};
  }
  Answer Get(const std::string& path, const HeaderList& headers, const std::string& client = "127.0.0.1",
             const Router* router = nullptr) {
    Request request{.method = "GET", .path = path};
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    return Send(std::move(request), client, router);
  }
  Answer WithBearer(const std::string& path, const std::string& token) {
    return Get(path, Header("Authorization", "Bearer " + token));
  }
  // A refused login is recorded as a failure but does not stop the test; the caller then goes on
  // with an empty token. A test that compares tokens has to check for that, because two empty ones
  // are equal.
  std::string LoginToken(const Router* router = nullptr, const std::string& user = "admin",
                         const std::string& password = kPassword) {
    Answer a = Get("/login", {{"Authorization", "Basic " + Base64Encode(user + ":" + password)}}, "", router);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body).value("token", "") : "";
  }
  // With three or more strings the first one is the method; with two, the overload above sends a
  // GET. All parameters are strings, so the compiler does not notice a swapped order.
  Answer WithBearer(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = {}) {
    Request request{.method = method, .path = path, .body = body};
    request.headers.Add("Authorization", "Bearer " + token);
    request.headers.Add("Content-Type", "application/json");
    return Send(std::move(request));
  }

  // Members are initialised in this order and destroyed in reverse. The directory comes first
  // because store_ works inside it, and router_ comes last because Routes already uses store_,
  // revoked_ and issued_ when it runs.
  TempDir dir_;
  RecordStore store_{ConfigDir{dir_.path()}, Sha256("configuration key of the tests")};
  RevokedTokens revoked_;
  IssuedTokens issued_;
  Router router_ = Routes(kSecret);
};

// The refusals must look alike: the same status, the same body and no noted error, so an answer
// does not tell an unknown user from a wrong password.
TEST_F(AuthTest, LoginRefusesAnythingButTheRightBasicCredentials) {
  const std::string unauthorized = R"({"message":"Unauthorized"})";
  // The right header carries "admin:pa:ss:word". The colon cases catch a wrong split: a password
  // ending at its own first colon would make "admin:pa" pass, though only the full "pa:ss:word"
  // may.
  const std::pair<const char*, std::string> cases[] = {
      {"no header", ""},
      {"scheme only", "Basic"},
      {"lower-case scheme", "basic " + Base64Encode("admin:" + kPassword)},
      {"other scheme", "Bearer " + Base64Encode("admin:" + kPassword)},
      {"malformed base64", "Basic YWRtaW46cGE6c3M6d29yZA=!"},
      {"no colon", "Basic " + Base64Encode("admin" + kPassword)},
      {"unknown user", "Basic " + Base64Encode("root:" + kPassword)},
      {"wrong password", "Basic " + Base64Encode("admin:" + kPassword + "x")},
      {"password cut at its first colon", "Basic " + Base64Encode("admin:pa")},
      {"user name taking a colon", "Basic " + Base64Encode("admin:pa:ss:word:x")},
      {"verifier sent as password", "Basic " + Base64Encode("admin:" + Sha256str("admin" + kPassword))},
  };
  for (const auto& [what, header] : cases) {
    Answer a = Get("/login", Header("Authorization", header));
    EXPECT_EQ(a.status, 401) << what;
    EXPECT_EQ(a.body, unauthorized) << what;
    EXPECT_TRUE(a.errors.empty()) << what;
  }
}

TEST_F(AuthTest, LoginIssuesAnHs256TokenThatEndsAfterTheTokenLife) {
  std::string token = LoginToken();
  std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  // In an empty or dotless token both searches give npos, so this also stops the test before the
  // substr calls below work on nonsense.
  ASSERT_NE(dot1, dot2) << token;
  EXPECT_EQ(SegmentJson(token.substr(0, dot1)), (Json{{"alg", "HS256"}, {"typ", "JWT"}}));
  Json claims = SegmentJson(token.substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(claims.contains("jti") && claims["jti"].is_string()) << claims;
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 36u) << claims;
  // The jti differs from login to login, so its form is checked on its own. Once it is removed the
  // remaining claims can be compared as a whole, and an unexpected extra claim fails the test.
  claims.erase("jti");
  EXPECT_EQ(claims, (Json{{"name", "admin"}, {"admin", true}, {"exp", kNow + 3600}}));
  // Everything before the second dot is signed, so recomputing the HMAC over that part must give
  // exactly the third segment.
  EXPECT_EQ(token.substr(dot2 + 1), Hmac(EVP_sha256(), kSecret, token.substr(0, dot2)));
  EXPECT_EQ(WithBearer("/v1/adm/info", token).body, R"({"name":"admin"})");
}

// The clock of these tests stands still: every login happens in the same second.
TEST_F(AuthTest, LoginsInTheSameSecondGetTokensOfTheirOwn) {
  // Name, expiry and secret are equal for both logins, so the jti alone keeps the texts apart.
  // Revocation looks a token up by its text; with equal texts, logging out one session would end
  // both.
  std::string first = LoginToken(), second = LoginToken();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(WithBearer("/logout", first).status, 200);
  EXPECT_EQ(WithBearer("/v1/adm/info", first).status, 401);
  EXPECT_EQ(WithBearer("/v1/adm/info", second).status, 200) << "logging out one session ended the other";
}

// Sends each header to a route with JwtPrecheck and then to logout, which has JwtAuthenticator
// alone, and compares both answers. The noted error is compared for the first route.
TEST_F(AuthTest, TokenGuardsRefuseWhatDoesNotVerify) {
  std::string valid = Forge("HS256", Claims());
  // Keeps the header and signature of `valid` but puts claims naming "root" between them, so the
  // signature no longer fits the text it covers.
  std::string tampered = valid.substr(0, valid.find('.') + 1) + Base64Url(Claims({{"name", "root"}}).dump()) +
                         valid.substr(valid.rfind('.'));
  struct Case {
    const char* what;
    std::string authorization;
    int adm_status;
    std::string adm_body, adm_error;
    int logout_status;
    std::string logout_body;
  };
  const std::string empty_jwt = R"({"message":"Empty JWT in request"})";
  // The time limits are inclusive: exp equal to kNow still passes and kNow - 1 does not, while nbf
  // and iat pass at kNow and fail at kNow + 1. The lower-case scheme gets past the authenticator,
  // as its 400 from logout shows, but neither the precheck nor the logout handler takes a token
  // from it.
  const Case cases[] = {
      {"no header", "", 400, empty_jwt, "empty JWT in request", 401, ""},
      {"scheme only", "Bearer", 400, empty_jwt, "empty JWT in request", 401, ""},
      {"scheme and blank", "Bearer ", 400, empty_jwt, "empty JWT in request", 401, ""},
      {"lower-case scheme", "bearer " + Forge("HS256", Claims({{"exp", kNow + 1}})), 400, empty_jwt,
       "empty JWT in request", 400, empty_jwt},
      {"not a token", "Bearer abc", 401, "", "token contains an invalid number of segments", 401, ""},
      {"signed by an earlier process", "Bearer " + Forge("HS256", Claims(), "earlier secret"), 401, "",
       "signature is invalid", 401, ""},
      {"claims changed after signing", "Bearer " + tampered, 401, "", "signature is invalid", 401, ""},
      {"blank inside", "Bearer  " + valid, 401, "",
       "token is malformed: header is not base64url-encoded JSON", 401, ""},
      {"expired", "Bearer " + Forge("HS256", Claims({{"exp", kNow - 1}})), 401, "", "Token is expired", 401,
       ""},
      {"not yet valid", "Bearer " + Forge("HS256", Claims({{"nbf", kNow + 1}})), 401, "",
       "Token is not valid yet", 401, ""},
      {"issued in the future", "Bearer " + Forge("HS256", Claims({{"iat", kNow + 1}})), 401, "",
       "Token used before issued", 401, ""},
      {"no expiry", "Bearer " + Forge("HS256", Claims({{"exp", nullptr}})), 401, "",
       "token is malformed: exp is missing", 401, ""},
      {"unsigned", "Bearer " + Forge("none", Claims()), 401, "", "Unexpected signing method: none", 401, ""},
      {"public-key method", "Bearer " + Forge("RS256", Claims()), 401, "", "Unexpected signing method: RS256",
       401, ""},
      {"expires this second", "Bearer " + Forge("HS256", Claims({{"exp", kNow}})), 200, R"({"name":"admin"})",
       "", 200, R"({"message":"Successfully logged out"})"},
      {"HS384 with nbf and iat now",
       "Bearer " + Forge("HS384", Claims({{"nbf", kNow}, {"iat", kNow}, {"exp", kNow + 9.5}})), 200,
       R"({"name":"admin"})", "", 200, R"({"message":"Successfully logged out"})"},
      {"HS512", "Bearer " + Forge("HS512", Claims()), 200, R"({"name":"admin"})", "", 200,
       R"({"message":"Successfully logged out"})"},
      {"administrator no longer exists", "Bearer " + Forge("HS256", Claims({{"name", "gone"}})), 401, "",
       "administrator no longer exists", 401, ""},
  };
  for (const Case& c : cases) {
    HeaderList headers = Header("Authorization", c.authorization);
    Answer adm = Get("/v1/adm/info", headers);
    EXPECT_EQ(adm.status, c.adm_status) << c.what;
    EXPECT_EQ(adm.body, c.adm_body) << c.what;
    // An empty adm_error stands for no error at all; otherwise exactly one must have been noted,
    // so a second guard adding its own would fail the case.
    EXPECT_EQ(adm.errors, c.adm_error.empty() ? std::vector<std::string>{} : std::vector{c.adm_error})
        << c.what;
    // Must come second, since logout revokes the token it accepts and /v1/adm/info would then
    // refuse it. For the same reason the three accepted cases use tokens of different text.
    Answer out = Get("/logout", headers);
    EXPECT_EQ(out.status, c.logout_status) << c.what;
    EXPECT_EQ(out.body, c.logout_body) << c.what;
  }
}

TEST_F(AuthTest, LogoutRevokesTheTokenForEveryLaterRequest) {
  std::string token = LoginToken();
  ASSERT_EQ(WithBearer("/v1/adm/info", token).status, 200);
  Answer out = WithBearer("/logout", token);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"message":"Successfully logged out"})");
  // The list is keyed by the full token text and keeps the claims with it, including the expiry.
  std::optional<TokenClaims> kept = revoked_.Get(token);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "admin");
  EXPECT_EQ(kept->exp, kNow + 3600);

  // A revoked token is told apart from one that does not verify: it gets a JSON message, while a
  // bad signature gives an empty body.
  Answer adm = WithBearer("/v1/adm/info", token);
  EXPECT_EQ(adm.status, 401);
  EXPECT_EQ(adm.body, R"({"message":"Invalid JWT"})");
  EXPECT_EQ(adm.errors, std::vector<std::string>{"InvalidJWT"});
  Answer again = WithBearer("/logout", token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"message":"Invalid JWT"})");
  // A C library reading the token up to a zero byte must not see the revoked token again.
  EXPECT_EQ(WithBearer("/v1/adm/info", token + std::string(1, '\0')).status, 401);
}

// Without an Authorization header the authenticator reads access_token from a form body,
// never from the query string: URLs end up in browser histories and proxy logs.
TEST_F(AuthTest, AccessTokenFieldIsReadFromFormBodiesOnly) {
  std::string token = Forge("HS256", Claims());
  // The token can go into the form unescaped, because base64url characters and dots have no
  // special meaning there.
  Request form{.method = "GET", .path = "/logout", .body = "a=1&access_token=" + token};
  form.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  Answer passed = Send(form);  // past the authenticator, but logout revokes header tokens only
  EXPECT_EQ(passed.status, 400);
  EXPECT_EQ(passed.body, R"({"message":"Empty JWT in request"})");
  Answer query = Send({.method = "GET", .path = "/logout", .query = "access_token=" + token});
  EXPECT_EQ(query.status, 401);
  EXPECT_EQ(query.errors, std::vector<std::string>{"missing or malformed jwt"});
}

// Deleting an administrator or setting its password ends every session it has; a token
// of a deleted administrator can do nothing, not even create a new administrator.
TEST_F(AuthTest, DeletingOrRepasswordingAnAdministratorRevokesItsTokens) {
  // A second administrator is needed so that a session is left to recreate the first one after its
  // deletion.
  AdminObj other{"other", "other password"};
  HashPass(other);
  ASSERT_TRUE(store_.Save(other).ok());
  // Two sessions of one administrator, to show that the deletion reaches both and not just the
  // latest login.
  std::string admin1 = LoginToken(), admin2 = LoginToken();
  std::string by_other = LoginToken(nullptr, "other", "other password");
  ASSERT_EQ(WithBearer("/v1/adm/info", admin1).status, 200);

  Answer deleted = WithBearer("DELETE", "/v1/adm/administrators/admin", by_other);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const std::string invalid = R"({"message":"Invalid JWT"})";
  for (const std::string& token : {admin1, admin2}) {
    Answer info = WithBearer("/v1/adm/info", token);
    EXPECT_EQ(info.status, 401);
    EXPECT_EQ(info.body, invalid);
    Answer create = WithBearer("POST", "/v1/adm/administrators", token, R"({"user":"intruder","pass":"x"})");
    EXPECT_EQ(create.status, 401);
    EXPECT_EQ(WithBearer("/logout", token).status, 401);
  }
  // Looks in the store as well, since a handler that ran before the refusal would have left a
  // record behind despite the 401.
  EXPECT_FALSE(store_.Exists<AdminObj>("intruder"));
  // A new administrator of the same name does not bring the old tokens back.
  ASSERT_EQ(WithBearer("POST", "/v1/adm/administrators", by_other,
                       R"({"user":"admin","pass":")" + kPassword + R"("})")
                .status,
            201);
  // The record exists again at this point, so the check for a deleted administrator would let the
  // old token through; its revocation is what still refuses it.
  EXPECT_EQ(WithBearer("/v1/adm/info", admin1).status, 401);
  std::string admin3 = LoginToken();
  EXPECT_EQ(WithBearer("/v1/adm/info", admin3).status, 200);

  // A new password: the administrator's own token ends with the change, the other's not.
  Answer changed = WithBearer("PUT", "/v1/adm/administrators/other", by_other, R"({"pass":"new password"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(WithBearer("/v1/adm/info", by_other).status, 401);
  EXPECT_EQ(WithBearer("/v1/adm/info", admin3).status, 200);
  // The old password has to fail too: ending the sessions would achieve little if it could still
  // open a new one.
  EXPECT_EQ(Get("/login", {{"Authorization", "Basic " + Base64Encode("other:other password")}}).status, 401);
  EXPECT_EQ(WithBearer("/v1/adm/info", LoginToken(nullptr, "other", "new password")).status, 200);
}

// Both routers share the store and the token lists, so the new secret is the one thing that can
// refuse the earlier token. The empty body confirms that it failed verification and was not found
// revoked.
TEST_F(AuthTest, ARestartInvalidatesEarlierTokens) {
  std::string before = LoginToken();
  Router restarted = Routes("the next process's secret");
  Answer a = Get("/v1/adm/info", {{"Authorization", "Bearer " + before}}, "", &restarted);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(
      Get("/v1/adm/info", {{"Authorization", "Bearer " + LoginToken(&restarted)}}, "", &restarted).status,
      200);
}

// A token whose signature was checked once is not checked again, but every use still
// judges its times, its secret and its exact text.
TEST(AdminTokens, ATokenThatPassedOnceIsStillJudgedOnEveryUse) {
  const std::string token = Forge("HS256", Claims({{"nbf", kNow}}));
  struct Use {
    std::string token, secret;
    std::int64_t now;
    std::string error;
  };
  // The order matters: the first use passes, and the later ones meet a token already checked. With
  // exp at kNow + 60 it passes at 60 and fails at 61. The good use is repeated after refusals to
  // show that they do not spoil later answers, and the two appended characters show that a near
  // match does not count.
  const Use uses[] = {
      {token, kSecret, kNow, ""},
      {token, kSecret, kNow + 60, ""},
      {token, kSecret, kNow + 61, "Token is expired"},
      {token, kSecret, kNow - 1, "Token is not valid yet"},
      {token, "the next process's secret", kNow, "signature is invalid"},
      {token, kSecret, kNow, ""},
      {token + std::string(1, '\0'), kSecret, kNow, "signature is invalid"},
      {token + "x", kSecret, kNow, "signature is invalid"},
      {token, kSecret, kNow, ""},
  };
  for (const Use& use : uses) {
    VerifiedToken v = VerifyAdminToken(use.token, use.secret, use.now);
    EXPECT_EQ(v.error, use.error) << use.secret << " at " << use.now - kNow;
    if (v.ok()) {
      EXPECT_EQ(v.claims.name, "admin");
    }
  }
}

// An administrator record removed other than through the API ends its tokens within a
// second, though they are not revoked.
TEST_F(AuthTest, AnAdministratorRemovedByHandIsRefusedWithinASecond) {
  std::string token = LoginToken();
  ASSERT_EQ(WithBearer("/v1/adm/info", token).status, 200);
  // Goes to the store directly, so the administrator handlers and their revoke_tokens callback are
  // not involved.
  ASSERT_TRUE(store_.Remove<AdminObj>("admin").ok());
  // A real wait, because the fixture's clock does not move. The 1100 ms leave a tenth of a second
  // beyond the promised limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Answer info = WithBearer("/v1/adm/info", token);
  EXPECT_EQ(info.status, 401);
  EXPECT_EQ(info.errors, std::vector<std::string>{"administrator no longer exists"});
}

// A client outside the whitelist gets 404 and no noted error, whereas a missing, unknown or
// mismatched key gets 403 and one.
TEST_F(AuthTest, ApiKeyGuardChecksTheKeyAndItsWhitelist) {
  struct Case {
    std::string key, client;
    int status;
    std::string body, error;
  };
  const std::string outside = R"({"message":"Client IP not found in API-Key whitelist"})";
  const Case cases[] = {
      {"", "127.0.0.1", 403, R"({"message":"API-Key not found in request headers"})",
       "API-Key not found in request header"},
      {"unknown0123456789abcdefghijklmnopqrstuvwxyz", "127.0.0.1", 403,
       R"({"message":"API-Key not found in configuration database"})",
       "API-Key not found in configuration database"},
      {kSwappedKey, "127.0.0.1", 403, R"({"message":"API-Key not valid"})", "API-Key not valid"},
      {kFencedKey, "192.168.1.5", 200, R"({"key":")" + kFencedKey + R"("})", ""},
      {kFencedKey, "10.1.2.3", 200, R"({"key":")" + kFencedKey + R"("})", ""},
      {kFencedKey, "10.0.0.1", 404, outside, ""},
      {kFencedKey, "not-an-address", 404, outside, ""},
      {kFencedKey, "", 404, outside, ""},
      {kOpenKey, "10.0.0.1", 200, R"({"key":")" + kOpenKey + R"("})", ""},
      {kOpenKey, "192.168.1.5", 200, R"({"key":")" + kOpenKey + R"("})", ""},
  };
  for (const Case& c : cases) {
    Answer a = Get("/v1/jobs/42", Header("X-API-Key", c.key), c.client);
    EXPECT_EQ(a.status, c.status) << c.key << " from " << c.client;
    EXPECT_EQ(a.body, c.body) << c.key << " from " << c.client;
    EXPECT_EQ(a.errors, c.error.empty() ? std::vector<std::string>{} : std::vector{c.error}) << c.key;
  }
}

// An empty list admits nobody here, while the guard lets clients in on a key with an empty
// whitelist. The guard therefore has to treat that case itself and cannot leave it to this
// function.
TEST(WhitelistAdmits, MatchesNetworksAndSingleAddresses) {
  struct Case {
    std::vector<std::string> list;
    const char* client;
    bool admitted;
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, "10.255.0.1", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"192.168.1.5/16"}, "192.168.200.1", true},
      {{"10.1.2.3/32"}, "10.1.2.4", false},
      {{"0.0.0.0/0"}, "8.8.8.8", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "10.0.0.1", false},
      {{"::/0"}, "::ffff:10.0.0.1", false},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", true},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"10.0.0.0/33"}, "10.0.0.1", false},
      {{"10.0.0.0/"}, "10.0.0.1", false},
      {{"10.0.0.0/8x"}, "10.0.0.1", false},
      {{"10.1.2.3"}, "10.1.2.3", true},
      {{"::1"}, "0:0:0:0:0:0:0:1", true},
      {{"not-an-address", "10.0.0.0/8"}, "10.0.0.1", true},
      {{"not-an-address"}, "not-an-address", false},
      {{}, "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhitelistAdmits(c.list, c.client), c.admitted)
        << ::testing::PrintToString(c.list) << " " << c.client;
  }
}

}  // namespace
}  // namespace ombrix::api

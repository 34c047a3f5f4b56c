// Administrator logins across two nodes of a cluster: the authentication handlers of each
// node wired to the cluster's shared records, token ledger and signing secret, as the
// service wires them in cluster mode.
#include <gtest/gtest.h>

#include <memory>

#include "api/admin_handlers.h"
#include "api/auth.h"
#include "api/router.h"
#include "cluster/shared_records.h"
#include "cluster/shared_tokens.h"
#include "support/cluster_schema.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace ombrix::api {
namespace {

using testing::FindPostgresPeer;

// Both nodes get this one key. The signing secret and the records are sealed under it, so a node
// with a different key could open neither.
const Sha256Digest kKey = Sha256("configuration key of the cluster tests");
const std::string kPassword = "pass word";

struct Answer {
  int status;
  std::string body;
};

// The authentication routes of one node.
struct AuthNode {
  // Wires the handlers to this object's own members: the ledger is a pointer to tokens and the
  // revoke hook captures this. A node therefore has to stay at its address for as long as its
  // router serves requests.
  explicit AuthNode(const std::string& conninfo)
      : db(conninfo, 2),
        store(ConfigDir{dir.path()}, kKey, {},
              std::make_shared<cluster::SharedRecords>(db, ConfigDir{dir.path()})),
        tokens(db) {
    AuthSettings s{.store = store,
                   .revoked = unused_revoked,
                   .issued = unused_issued,
                   .signing_secret = cluster::SharedSigningSecret(db, kKey),
                   .ledger = &tokens};
    router.Add("GET", "/login", {}, api::Login(s));
    router.Add("GET", "/logout", {JwtAuthenticator(s)}, Logout(s));
    std::vector<Layer> chain = {JwtPrecheck(s), JwtAuthenticator(s)};
    // The handler reads ctx.token without a check, so it relies on the chain in front of it to
    // have set the token.
    router.Add("GET", "/v1/adm/info", chain, [](Context& ctx) {
      ctx.response.Json(200, {{"name", ctx.token->name}});
    });
    // This hook links a password change to the ledger in the database, which is how a change made
    // on one node reaches tokens signed by the other.
    AdminApi admins{.store = store,
                    .revoke_tokens = [this](const std::string& name) { tokens.RevokeAllOf(name); }};
    router.Add("PUT", "/v1/adm/administrators/:username", chain, PutAdmin(admins));
  }

  // Passes a request straight to the router, with no socket or server between, and copies the
  // status and body out before the local response goes away.
  Answer Send(const std::string& method, const std::string& path, const std::string& authorization,
              const std::string& body = {}) {
    Request request{.method = method, .path = path, .body = body};
    request.headers.Add("Authorization", authorization);
    request.headers.Add("Content-Type", "application/json");
    Response response;
    Context ctx{request, response};
    ctx.client_address = "127.0.0.1";
    router.Serve(ctx);
    return {response.status, response.body};
  }
  // A failed login records a test failure but does not stop the test; the caller then gets an
  // empty token.
  std::string LogIn(const std::string& password = kPassword) {
    Answer a = Send("GET", "/login", "Basic " + Base64Encode("admin:" + password));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body).value("token", "") : "";
  }
  Answer Info(const std::string& token) { return Send("GET", "/v1/adm/info", "Bearer " + token); }

  testing::TempDir dir;
  // Must stay ahead of store and tokens, which are built from it. Destruction runs in reverse, so
  // the router and its handlers go first and the database outlives its users.
  cluster::Database db;
  RecordStore store;
  cluster::SharedTokens tokens;
  RevokedTokens unused_revoked;
  IssuedTokens unused_issued;
  Router router;
};

TEST(SharedLogin, ATokenOfOneNodeWorksOnTheOtherUntilALogoutOnEither) {
  OMBRIX_REQUIRE_PEER(FindPostgresPeer());
  testing::ClusterSchema schema(FindPostgresPeer());
  AuthNode a(schema.conninfo()), b(schema.conninfo());
  AdminObj admin{"admin", kPassword};
  HashPass(admin);
  // Saved through node A alone. Node B can check this administrator later because both stores work
  // on the same rows.
  ASSERT_TRUE(a.store.Save(admin).ok());

  const std::string first = a.LogIn();
  EXPECT_EQ(b.Info(first).status, 200) << "node B accepts what node A signed";
  EXPECT_EQ(a.Send("GET", "/logout", "Bearer " + first).status, 200);
  Answer refused = b.Info(first);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"message":"Invalid JWT"})");
  // Logout sits behind the authenticator itself, so a revoked token is turned away before the
  // logout handler runs.
  EXPECT_EQ(b.Send("GET", "/logout", "Bearer " + first).status, 401) << "already logged out";

  // A new password set on node B ends the sessions node A opened.
  const std::string second = a.LogIn();
  const std::string third = b.LogIn();
  EXPECT_EQ(a.Info(second).status, 200);
  // Authorised by the third token, which the change revokes along with the second: both belong to
  // the same administrator.
  EXPECT_EQ(
      b.Send("PUT", "/v1/adm/administrators/admin", "Bearer " + third, R"({"pass":"new password"})").status,
      200);
  EXPECT_EQ(a.Info(second).status, 401);
  EXPECT_EQ(a.Info(third).status, 401);
  // Node A checks the new password although node B stored it, and B accepts the resulting token,
  // so records and tokens are followed in both directions.
  EXPECT_EQ(b.Info(a.LogIn("new password")).status, 200);
}

}  // namespace
}  // namespace ombrix::api

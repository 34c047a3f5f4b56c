#include "api/router.h"

#include <gtest/gtest.h>

namespace ombrix::api {
namespace {

struct Exchange {
  Request request;
  Response response;
  Context ctx{request, response};
  Exchange(std::string method, std::string path, std::string query = {}) {
    request.method = std::move(method);
    request.path = std::move(path);
    request.query = std::move(query);
  }
};

TEST(Router, RunsLayersGuardsAndHandlersInOrder) {
  Router router;
  std::vector<std::string> trace;
  router.Use([&](Context& ctx, const Next& next) {
    trace.push_back("log in");
    next();
    trace.push_back("log out " + std::to_string(ctx.response.status) + " " + ctx.route);
  });
  auto refuse_unless = [&](bool pass) {
    return Layer([&, pass](Context& ctx, const Next& next) {
      trace.push_back(pass ? "guard pass" : "guard refuse");
      if (pass) return next();
      ctx.response.Message(422, "Software not yet initialized");
    });
  };
  router.Add("GET", "/v1/adm/jobs/:jobid", {refuse_unless(true)}, [&](Context& ctx) {
    trace.push_back("handler " + ctx.Param("jobid"));
    ctx.response.Json(200, {{"ok", true}});
  });
  router.Add("DELETE", "/v1/adm/jobs", {refuse_unless(false)}, [&](Context&) { trace.push_back("never"); });

  Exchange get("GET", "/v1/adm/jobs/a%20b");
  router.Serve(get.ctx);
  EXPECT_EQ(trace, (std::vector<std::string>{"log in", "guard pass", "handler a b",
                                             "log out 200 /v1/adm/jobs/:jobid"}));
  trace.clear();
  Exchange del("DELETE", "/v1/adm/jobs");
  router.Serve(del.ctx);
  EXPECT_EQ(trace, (std::vector<std::string>{"log in", "guard refuse", "log out 422 /v1/adm/jobs"}));
  EXPECT_EQ(del.response.body, R"({"message":"Software not yet initialized"})");
}

TEST(Router, RedirectsTrailingSlashesAndFallsBackToNotFound) {
  Router router;
  router.Add("GET", "/v1/adm/scripts", {}, [](Context& ctx) { ctx.response.Empty(204); });
  router.Add("POST", "/v1/adm/scripts/", {}, [](Context& ctx) { ctx.response.Empty(204); });
  router.NotFound([](Context& ctx) { ctx.response.Message(404, "no route"); });
  struct Case {
    const char *method, *path, *query;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/v1/adm/scripts", "", 204, ""},
      {"GET", "/v1/adm/scripts/", "a=1", 301, "/v1/adm/scripts?a=1"},
      {"POST", "/v1/adm/scripts", "", 307, "/v1/adm/scripts/"},
      {"PUT", "/v1/adm/scripts", "", 404, ""},
      {"GET", "/nothing/here", "", 404, ""},
      {"GET", "", "", 404, ""},
  };
  for (const Case& c : cases) {
    Exchange x(c.method, c.path, c.query);
    router.Serve(x.ctx);
    EXPECT_EQ(x.response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(x.response.headers.Get("location"), c.location) << c.path;
  }
}

TEST(Http, EscapesAndDecodesPathSegments) {
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(EscapePathSegment("a b/c?d"), "a%20b%2Fc%3Fd");
  Headers h;
  h.Add("Content-Type", "a");
  h.Set("content-type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.all().size(), 1u);
}

}  // namespace
}  // namespace ombrix::api

/*
 * Fills the router with the service's whole route table: each entry joins a method and pattern to
 * its guards and a handler made from the settings. Two guard lists are built once and copied into
 * the routes that need them, one for administrators and one for API keys. Handlers are chosen
 * while the table is installed, so a part that is absent then answers 501 from there on.
 */
#include "api/routes.h"

#include "api/init_handlers.h"
#include "api/openapi_json.h"

namespace ombrix::api {
namespace {

Handler NotImplemented() {
  return [](Context& ctx) { ctx.response.Message(501, "Not implemented"); };
}

// The document as stored: it is already JSON, so it is sent unchanged.
Handler ServeOpenApi() {
  return [](Context& ctx) {
    ctx.response.status = 200;
    ctx.response.headers.Set("Content-Type", "application/json; charset=utf-8");
    ctx.response.body = std::string(kOpenApiJson);
  };
}

}  // namespace

std::string_view OpenApiDocument() { return kOpenApiJson; }

void InstallRoutes(Router& router, const RouteSettings& s) {
  // An empty manage_folder means the "manage" folder below the configuration root.
  router.NotFound(NotFoundFallback(s.manage_folder.empty() ? s.config.root / "manage" : s.manage_folder));
  // Holds the store by reference, so the store must outlive the router. Copies of this layer share
  // one remembered result, so a marker found for one route spares the others the lookup for a
  // while.
  Layer init = AbortIfNotInit([&store = s.auth.store] { return store.IsInit(); });
  // The order matters: before initialisation a request is answered with 422 and does not reach the
  // token checks.
  std::vector<Layer> admin = {init, JwtPrecheck(s.auth), JwtAuthenticator(s.auth)};
  std::vector<Layer> api_key = {SpecialAPIKey(s.auth)};

  router.Add("GET", "/", {}, RedirectFromRoot());
  router.Add("GET", "/metrics", {init, SpecialRouteMiddleware(s.metrics_whitelist)},
             MetricsHandler(s.registry));
  router.Add("GET", "/login", {init, PerClientLimiter(s.ratelimcp, s.proxed)}, Login(s.auth));
  router.Add("GET", "/logout", {init, JwtAuthenticator(s.auth)}, Logout(s.auth));
  // Both /init routes go without the init guard, since they have to answer before the service is
  // initialised.
  router.Add("GET", "/init", {}, GetInit(s.auth.store));
  router.Add("POST", "/init", {}, PostInit(s.auth.store));
  router.Add("GET", "/openapi.json", {}, ServeOpenApi());

  // Job and monitoring endpoints.
  auto jobs = [&](Handler (*make)(const JobApi&)) { return s.jobs ? make(*s.jobs) : NotImplemented(); };
  // With s.jobs null, jobs() gives the 501 handler in place of the real one; the route and its
  // guards stay, so the guards still run first.
  router.Add("GET", "/v1/adm/info", admin, jobs(GetInfo));
  router.Add("GET", "/v1/adm/gauges", admin, jobs(GetGauges));
  router.Add("POST", "/v1/adm/syntaxchecker", admin, jobs(SyntaxCheck));
  router.Add("GET", "/v1/adm/jobs", admin, jobs(GetRealTime));
  router.Add("GET", "/v1/adm/jobs/:jobid", admin, jobs(GetRealTimeOneJob));
  router.Add("POST", "/v1/adm/jobs", admin, jobs(RunJobAdmin));
  router.Add("DELETE", "/v1/adm/jobs/:jobid", admin, jobs(StopJobAdmin));
  router.Add("DELETE", "/v1/adm/jobs", admin, jobs(StopAllJobsAdmin));
  // The API key routes reach single jobs and submission; listing and stopping all jobs are found
  // only under /v1/adm.
  router.Add("GET", "/v1/jobs/:jobid", api_key, jobs(GetRealTimeOneJobAPIKey));
  router.Add("POST", "/v1/jobs", api_key, jobs(RunJobAPIKey));
  router.Add("DELETE", "/v1/jobs/:jobid", api_key, jobs(StopJobAPIKey));

  // Administration endpoints of the record families.
  struct AdminRoute {
    const char* method;
    const char* path;
    Handler (*make)(const AdminApi&);
  };
  // Rows with and without a parameter differ in their number of segments, so their order does not
  // affect matching. A new row gets the admin guards from the loop below.
  const AdminRoute admin_routes[] = {
      {"GET", "/v1/adm/administrators", GetAdmins},
      {"GET", "/v1/adm/administrators/:username", GetAdmin},
      {"POST", "/v1/adm/administrators", PostAdmin},
      {"PUT", "/v1/adm/administrators/:username", PutAdmin},
      {"DELETE", "/v1/adm/administrators/:username", DelAdmin},
      {"GET", "/v1/adm/apikeys", GetAPIKeys},
      {"GET", "/v1/adm/apikeys/:key", GetAPIKey},
      {"POST", "/v1/adm/apikeys", PostAPIKey},
      {"PUT", "/v1/adm/apikeys/:key", PutAPIKey},
      {"DELETE", "/v1/adm/apikeys/:key", DelAPIKey},
      {"GET", "/v1/adm/secrets", GetSecrets},
      {"GET", "/v1/adm/secrets/:secret", GetSecret},
      {"POST", "/v1/adm/secrets", PostSecret},
      {"PUT", "/v1/adm/secrets/:secret", PutSecret},
      {"DELETE", "/v1/adm/secrets/:secret", DelSecret},
      {"GET", "/v1/adm/scripts", GetScripts},
      {"GET", "/v1/adm/scripts/:scriptid", GetScript},
      {"POST", "/v1/adm/scripts", PostScript},
      {"PUT", "/v1/adm/scripts/:scriptid", PutScript},
      {"DELETE", "/v1/adm/scripts/:scriptid", DelScript},
      {"GET", "/v1/adm/cronjobs", GetCronJobs},
      {"GET", "/v1/adm/cronjobs/:jobid", GetCronJob},
      {"POST", "/v1/adm/cronjobs", PostCronJob},
      {"DELETE", "/v1/adm/cronjobs/:jobid", DelCronJob},
      {"GET", "/v1/adm/exports/scripts/:scriptid", ExportScript},
  };
  for (const AdminRoute& r : admin_routes) {
    router.Add(r.method, r.path, admin, s.records ? r.make(*s.records) : NotImplemented());
  }
}

}  // namespace ombrix::api

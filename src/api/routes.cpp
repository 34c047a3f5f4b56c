#include "api/routes.h"

#include "api/init_handlers.h"

namespace ombrix::api {
namespace {

Handler NotImplemented() {
  return [](Context& ctx) { ctx.response.Message(501, "Not implemented"); };
}

}  // namespace

void InstallRoutes(Router& router, const RouteSettings& s) {
  router.NotFound(NotFoundFallback(s.config.root / "manage"));
  Layer init = AbortIfNotInit(s.config);
  std::vector<Layer> admin = {init, JwtPrecheck(s.auth), JwtAuthenticator(s.auth)};
  std::vector<Layer> api_key = {SpecialAPIKey(s.auth)};

  router.Add("GET", "/", {}, RedirectFromRoot());
  router.Add("GET", "/metrics", {init, SpecialRouteMiddleware(s.metrics_whitelist)},
             MetricsHandler(s.registry));
  router.Add("GET", "/login", {init, PerClientLimiter(s.ratelimcp, s.proxed)}, Login(s.auth));
  router.Add("GET", "/logout", {init, JwtAuthenticator(s.auth)}, Logout(s.auth));
  router.Add("GET", "/init", {}, GetInit(s.auth.store, s.config));
  router.Add("POST", "/init", {}, PostInit(s.auth.store, s.config));

  struct AdminRoute {
    const char* method;
    const char* path;
  };
  const AdminRoute admin_routes[] = {
      {"GET", "/v1/adm/info"},
      {"GET", "/v1/adm/administrators"},
      {"GET", "/v1/adm/administrators/:username"},
      {"POST", "/v1/adm/administrators"},
      {"PUT", "/v1/adm/administrators/:username"},
      {"DELETE", "/v1/adm/administrators/:username"},
      {"GET", "/v1/adm/apikeys"},
      {"GET", "/v1/adm/apikeys/:key"},
      {"POST", "/v1/adm/apikeys"},
      {"PUT", "/v1/adm/apikeys/:key"},
      {"DELETE", "/v1/adm/apikeys/:key"},
      {"GET", "/v1/adm/secrets"},
      {"GET", "/v1/adm/secrets/:secret"},
      {"POST", "/v1/adm/secrets"},
      {"PUT", "/v1/adm/secrets/:secret"},
      {"DELETE", "/v1/adm/secrets/:secret"},
      {"GET", "/v1/adm/scripts"},
      {"GET", "/v1/adm/scripts/:scriptid"},
      {"POST", "/v1/adm/scripts"},
      {"PUT", "/v1/adm/scripts/:scriptid"},
      {"DELETE", "/v1/adm/scripts/:scriptid"},
      {"GET", "/v1/adm/cronjobs"},
      {"GET", "/v1/adm/cronjobs/:jobid"},
      {"POST", "/v1/adm/cronjobs"},
      {"DELETE", "/v1/adm/cronjobs/:jobid"},
      {"GET", "/v1/adm/exports/scripts/:scriptid"},
      {"GET", "/v1/adm/gauges"},
      {"POST", "/v1/adm/syntaxchecker"},
      {"GET", "/v1/adm/jobs"},
      {"GET", "/v1/adm/jobs/:jobid"},
      {"POST", "/v1/adm/jobs"},
      {"DELETE", "/v1/adm/jobs/:jobid"},
      {"DELETE", "/v1/adm/jobs"},
  };
  for (const AdminRoute& r : admin_routes) router.Add(r.method, r.path, admin, NotImplemented());

  router.Add("GET", "/v1/jobs/:jobid", api_key, NotImplemented());
  router.Add("POST", "/v1/jobs", api_key, NotImplemented());
  router.Add("DELETE", "/v1/jobs/:jobid", api_key, NotImplemented());
}

}  // namespace ombrix::api

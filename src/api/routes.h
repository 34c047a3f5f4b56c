// The route table of the HTTPS service: every route with its guards and handler.
#pragma once

#include <memory>
#include <string_view>

#include "api/admin_handlers.h"
#include "api/auth.h"
#include "api/job_handlers.h"
#include "api/layers.h"
#include "api/router.h"
#include "core/config_dir.h"
#include "core/metrics.h"

namespace ombrix::api {

struct RouteSettings {
  ConfigDir config;
  AuthSettings auth;
  const MetricsWhitelist& metrics_whitelist;
  metrics::Registry& registry;
  bool proxed = false;
  double ratelimcp = 3;
  const JobApi* jobs = nullptr;         // the job and monitoring endpoints; 501 without
  const AdminApi* records = nullptr;    // the administration endpoints; 501 without
  std::filesystem::path manage_folder;  // the UI (see UIFolder); empty: `manage` in config
};

// The OpenAPI 3.1 document of every route below (src/api/openapi.json), as served at
// GET /openapi.json.
std::string_view OpenApiDocument();

// Installs the not-found fallback and every route. Endpoint families left out of the
// settings answer 501 {"message": "Not implemented"} behind their guards.
void InstallRoutes(Router& router, const RouteSettings& settings);

}  // namespace ombrix::api

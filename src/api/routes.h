// The route table of the HTTPS service: every route with its guards and handler.
#pragma once

#include <memory>

#include "api/auth.h"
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
};

// Installs the not-found fallback and every route. Endpoints whose handlers are not
// part of this version answer 501 {"message": "Not implemented"} behind their guards.
void InstallRoutes(Router& router, const RouteSettings& settings);

}  // namespace ombrix::api

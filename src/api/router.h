// The router of the HTTPS service: global layers in order, then the route that matches
// the method and path (patterns with :params), its guards and its handler. A path
// that matches only with or without a trailing slash is redirected there; anything
// else ends in the not-found fallback. Global layers see every request.
//
// Thread-safety: configure before serving; Serve may then run on many threads.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace ombrix::api {

class Router {
 public:
  void Use(Layer layer) { layers_.push_back(std::move(layer)); }
  void Add(std::string method, std::string pattern, std::vector<Layer> guards, Handler handler);
  void NotFound(Handler handler) { not_found_ = std::move(handler); }

  void Serve(Context& ctx) const;

  // The routes added, in order: what a check of the whole table (every route behind its
  // guards) walks.
  struct RouteName {
    std::string method;
    std::string pattern;
  };
  std::vector<RouteName> Routes() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<Layer> guards;
    Handler handler;
  };
  const Route* Match(const std::string& method, const std::string& path, Context* ctx) const;
  void Dispatch(Context& ctx) const;

  std::vector<Layer> layers_;
  std::vector<Route> routes_;
  Handler not_found_;
};

}  // namespace ombrix::api

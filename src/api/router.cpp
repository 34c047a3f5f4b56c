/*
 * Matches requests to routes and runs the functions around them. Serve passes a request through
 * the global layers, the innermost of which leads to Dispatch; that picks a route and runs its
 * guards and handler, or else redirects or falls back. Layers and guards use the same chain, in
 * which each element decides whether the rest runs.
 */
#include "api/router.h"

namespace ombrix::api {
namespace {

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  // Starts behind the leading "/", which Match checks for before it splits a path.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;  // "/a/b/" -> {"a", "b", ""}; "/" -> {""}
}

// Runs `chain[i..]` and then `last`.
void RunChain(const std::vector<Layer>& chain, std::size_t i, Context& ctx, const Next& last) {
  if (i == chain.size()) {
    last();
    return;
  }
  chain[i](ctx, [&] { RunChain(chain, i + 1, ctx, last); });
}

}  // namespace

void Router::Add(std::string method, std::string pattern, std::vector<Layer> guards, Handler handler) {
  Route r{std::move(method), pattern, Segments(pattern), std::move(guards), std::move(handler)};
  routes_.push_back(std::move(r));
}

const Router::Route* Router::Match(const std::string& method, const std::string& path, Context* ctx) const {
  if (path.empty() || path[0] != '/') return nullptr;
  std::vector<std::string> parts = Segments(path);
  // Routes are tried in the order they were added, and the first match wins.
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != parts.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
      const std::string& seg = r.segments[i];
      if (!seg.empty() && seg[0] == ':') {
        ok = !parts[i].empty();
        // Decoded only after the split, so "a%2Fb" stays one segment and arrives as "a/b".
        params[seg.substr(1)] = PercentDecode(parts[i]);
      } else {
        ok = seg == parts[i];
      }
    }
    if (!ok) continue;
    if (ctx) {
      ctx->params = std::move(params);
      ctx->route = r.pattern;
    }
    return &r;
  }
  return nullptr;
}

void Router::Dispatch(Context& ctx) const {
  const std::string& path = ctx.request.path;
  if (const Route* r = Match(ctx.request.method, path, &ctx)) {
    RunChain(r->guards, 0, ctx, [&] { r->handler(ctx); });
    return;
  }
  // The same path with or without its trailing slash matches: redirect there.
  std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  // Without a context the probe leaves route and params untouched.
  if (Match(ctx.request.method, other, nullptr)) {
    // 307 makes the client repeat the method and body, which a 301 may turn into a GET.
    ctx.response.Empty(ctx.request.method == "GET" ? 301 : 307);
    ctx.response.headers.Set("Location", ctx.request.query.empty() ? other : other + "?" + ctx.request.query);
    return;
  }
  if (not_found_) {
    not_found_(ctx);
  } else {
    ctx.response.Message(404, "Not found");
  }
}

std::vector<Router::RouteName> Router::Routes() const {
  std::vector<RouteName> names;
  for (const Route& r : routes_) names.push_back({r.method, r.pattern});
  return names;
}

void Router::Serve(Context& ctx) const {
  RunChain(layers_, 0, ctx, [&] { Dispatch(ctx); });
}

}  // namespace ombrix::api

// The admin UI's static files, the fallback for unknown paths, the redirect from "/"
// and the initialisation guard.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "api/layers.h"

namespace ombrix::api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUIPrefix = "/manage";

// Sent with every file of the UI: the UI loads scripts, styles and data only from this
// service, runs no inline script or style and cannot be framed, so that injected markup
// can do little.
constexpr std::string_view kUIContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Registered here rather than read from the host, so that answers do not depend on it.
std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"},        {".js", "application/javascript"}, {".css", "text/css"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},          {".ttf", "font/ttf"},
      {".json", "application/json"}, {".ico", "image/x-icon"},          {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},           {".svg", "image/svg+xml"},
  };
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(extension);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool IsWithin(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// What `relative` (percent-decoded, "/"-separated) names below `root`, with every
// symbolic link resolved; nothing when it does not exist or lies outside `root`. A ".."
// segment is refused outright rather than clamped: no UI file needs one.
std::optional<fs::path> ResolveInside(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path candidate = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    std::string_view segment = relative.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") candidate /= fs::path(std::string(segment));
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !IsWithin(real_root, real)) return std::nullopt;
  return real;
}

// Answers with the content of `file`, typed by `name`. False when it cannot be read.
bool ServeFile(Context& ctx, const fs::path& file, std::string_view name) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string content(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return false;
  ctx.response.status = 200;
  ctx.response.headers.Set("Content-Type", ContentTypeFor(name));
  ctx.response.headers.Set("Content-Security-Policy", std::string(kUIContentPolicy));
  ctx.response.body = std::move(content);
  return true;
}

// A relative location, as static file servers answer: it stays right behind a proxy
// that serves the UI under another prefix. "./" keeps a segment with ":" from reading as
// a scheme.
void RedirectRelative(Context& ctx, const std::string& location) {
  ctx.response.Empty(301);
  const std::string& query = ctx.request.query;
  ctx.response.headers.Set("Location", query.empty() ? location : location + "?" + query);
}

bool UnderUIPrefix(const std::string& path) {
  return path.starts_with(kUIPrefix) && (path.size() == kUIPrefix.size() || path[kUIPrefix.size()] == '/');
}

// Answers from the UI folder; false when the request is not for a file there.
bool ServeUI(Context& ctx, const fs::path& root) {
  const std::string& path = ctx.request.path;
  const std::string relative = PercentDecode(std::string_view(path).substr(kUIPrefix.size()));
  std::optional<fs::path> target = ResolveInside(root, relative);
  if (!target) return false;
  std::error_code ec;
  if (fs::is_directory(*target, ec)) {
    std::optional<fs::path> index = ResolveInside(root, relative + "/index.html");
    if (!index || !fs::is_regular_file(*index, ec)) return false;
    if (path.back() != '/') {
      RedirectRelative(ctx, "./" + path.substr(path.rfind('/') + 1) + "/");
      return true;
    }
    return ServeFile(ctx, *index, "index.html");
  }
  if (path.back() == '/') return false;
  if (path.ends_with("/index.html")) {
    RedirectRelative(ctx, "./");
    return true;
  }
  return ServeFile(ctx, *target, relative);
}

bool HasExtension(std::string_view segment) {
  const auto dot = segment.rfind('.');
  return dot != std::string_view::npos && segment.find('\\', dot) == std::string_view::npos;
}

}  // namespace

Layer StaticUI(std::filesystem::path manage_folder) {
  return [root = std::move(manage_folder)](Context& ctx, const Next& next) {
    const std::string& method = ctx.request.method;
    if ((method != "GET" && method != "HEAD") || !UnderUIPrefix(ctx.request.path) || !ServeUI(ctx, root)) {
      next();
    }
  };
}

std::filesystem::path UIFolder(const std::filesystem::path& config_root,
                               const std::filesystem::path& program) {
  fs::path own = config_root / "manage";
  std::error_code ec;
  if (fs::is_directory(own, ec)) return own;
  fs::path installed = program.parent_path().parent_path() / "share" / "ombrix" / "manage";
  if (!program.empty() && fs::is_directory(installed, ec)) return installed;
  return own;
}

Handler NotFoundFallback(std::filesystem::path manage_folder) {
  return [root = std::move(manage_folder)](Context& ctx) {
    const Request& request = ctx.request;
    const std::string uri = request.query.empty() ? request.path : request.path + "?" + request.query;
    const std::string last = uri.substr(uri.rfind('/') + 1);  // npos + 1 == 0
    if (!HasExtension(last)) {
      std::optional<fs::path> index = ResolveInside(root, "index.html");
      if (index && ServeFile(ctx, *index, "index.html")) return;
    }
    ctx.response.status = 404;
    ctx.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    ctx.response.body = "404 page not found";
  };
}

Handler RedirectFromRoot() {
  return [](Context& ctx) {
    ctx.response.Empty(307);
    ctx.response.headers.Set("Location", "/manage/");
  };
}

// The marker appears once (POST /init) and goes only when removed by hand, so a found
// marker is trusted for kInitRecheck before it is looked up again: one stat per second
// instead of one per request. A missing marker is never trusted, so the routes open the
// moment the initialisation is done.
Layer AbortIfNotInit(ConfigDir dir) {
  return AbortIfNotInit([dir = std::move(dir)] { return IsInit(dir); });
}

Layer AbortIfNotInit(std::function<bool()> is_init) {
  constexpr std::chrono::seconds kInitRecheck{1};
  using Steady = std::chrono::steady_clock;
  auto seen_until =
      std::make_shared<std::atomic<Steady::rep>>(Steady::time_point::min().time_since_epoch().count());
  return [is_init = std::move(is_init), seen_until, kInitRecheck](Context& ctx, const Next& next) {
    Steady::time_point now = Steady::now();
    if (now.time_since_epoch().count() < seen_until->load(std::memory_order_relaxed)) return next();
    if (is_init()) {
      seen_until->store((now + kInitRecheck).time_since_epoch().count(), std::memory_order_relaxed);
      return next();
    }
    ctx.response.Message(422, "Software not yet initialized");
  };
}

}  // namespace ombrix::api

// The global layers that shape every answer: request log, security headers, recovery,
// compression and cross-origin headers, and the order in which they are installed.
#include "api/layers.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "api/https_client_address.h"

namespace ombrix::api {
namespace {

// Builds the global layers as closures that act on the context before calling next(), after it or
// instead of it. A request passes inwards in the order of InstallGlobalLayers and its answer
// passes back out, so an outer layer sees what the inner ones left: compression packs the finished
// body, recovery turns an exception into a 500, and the log records the resulting status. The
// layers work together only through the context and this order. Before an entry is logged, helper
// functions replace credentials in its path and query.
LogLevel LevelFor(int status) {
  if (status >= 500) return LogLevel::Error;
  if (status >= 400) return LogLevel::Warn;
  return LogLevel::Info;
}

std::string LogMessage(const std::vector<std::string>& errors) {
  if (errors.empty()) return "Request";
  std::string message;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char number[24];
    // Padded to two digits, so a single error gives a line starting with "Error #01: ".
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    message += "Error #" + std::string(number) + ": " + errors[i] + "\n";
  }
  return message;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // The length test must come first: with a shorter text the comparison would start before its
  // beginning.
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Images are compressed already; gzip would only cost time.
bool IsImagePath(std::string_view path) {
  return EndsWithNoCase(path, ".png") || EndsWithNoCase(path, ".gif") || EndsWithNoCase(path, ".jpeg") ||
         EndsWithNoCase(path, ".jpg");
}

// The gzip form of `data` at zlib's default level; nothing when zlib fails.
std::optional<std::string> Gzip(std::string_view data) {
  // The zeroed allocator fields make zlib use its own allocation functions; they have to be set
  // before deflateInit2.
  z_stream stream{};
  constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Asked after deflateInit2, deflateBound takes this stream's settings into account, so a single
  // Z_FINISH call has room for the whole result.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Any other result means an incomplete stream, which a client could not unpack; Compression then
  // sends the plain body.
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

void ReportException(const Context& ctx, const char* what) {
  std::fprintf(stderr, "[RECOVER] %s %s: unexpected error: %s\n", ctx.request.method.c_str(),
               ctx.request.path.c_str(), what);
}

constexpr std::string_view kRedacted = "[REDACTED]";

// Query parameters whose names contain one of these, in any letter case, carry
// credentials (access_token, api_key, password, ...). Redacting a harmless one costs
// nothing; writing out a token would hand the session to whoever reads the log.
constexpr std::string_view kCredentialNameParts[] = {"token", "jwt",    "key",     "pass",       "pwd",
                                                     "auth",  "secret", "session", "credential", "signature"};

bool CredentialName(std::string_view raw_name) {
  // Decoded first so that "%74oken" is recognised as "token"; the query itself is written with its
  // escapes unchanged.
  std::string name = PercentDecode(raw_name);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kCredentialNameParts), std::end(kCredentialNameParts),
                     [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

// The raw query with the values of credential parameters replaced by [REDACTED].
std::string RedactedQuery(std::string_view query) {
  // Works pair by pair and keeps order and separators: a=1&token=xyz&b=2 becomes
  // a=1&token=[REDACTED]&b=2.
  std::string out;
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && CredentialName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

// The pieces are views into the text of `path`, which must outlive them. A leading slash gives an
// empty first segment: "/a/b" becomes "", "a" and "b".
std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1))
    out.push_back(path.substr(0, slash));
  out.push_back(path);
  return out;
}

// The request path with the segment that the matched route takes as an API key
// (/v1/adm/apikeys/:key) replaced by [REDACTED].
std::string RedactedPath(const Context& ctx) {
  const std::string& path = ctx.request.path;
  std::vector<std::string_view> pattern = PathSegments(ctx.route), segments = PathSegments(path);
  // Segments are paired by position, so the counts have to agree: /v1/adm/apikeys/:key and
  // /v1/adm/apikeys/abc both have five, and the fifth is replaced. The check also keeps pattern[i]
  // in range below.
  if (std::find(pattern.begin(), pattern.end(), ":key") == pattern.end() || pattern.size() != segments.size())
    return path;
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(pattern[i] == ":key" ? kRedacted : segments[i]);
  }
  return out;
}

constexpr const char* kAllowedMethods = "OPTIONS,HEAD,GET,POST,PUT,PATCH,DELETE";
// Browsers refuse to send a cross-origin request with a custom header that the preflight answer
// does not list, so a new request header for such clients must be added here.
constexpr const char* kAllowedHeaders = "Origin,Authorization,Content-Type,Share-Id";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours

}  // namespace

Layer ResolveClientAddress(bool proxed) {
  return [proxed](Context& ctx, const Next& next) {
    if (ctx.client_address.empty()) ctx.client_address = ClientAddress(ctx.request, proxed);
    next();
  };
}

Layer RequestLog(ProgramLog& log, SteadyNow now) {
  return [&log, now](Context& ctx, const Next& next) {
    // The measured time covers everything further in, including the wait for a concurrency slot.
    const auto start = now();
    // Recovery, installed further in, has turned a handler's exception into a 500 by the time this
    // returns; an exception that got through would skip the log entry.
    next();
    const double latency = std::chrono::duration<double, std::milli>(now() - start).count();
    const Request& request = ctx.request;
    OrderedJson fields;
    fields["status"] = ctx.response.status;
    fields["method"] = request.method;
    std::string path = RedactedPath(ctx);
    fields["path"] = request.query.empty() ? path : path + "?" + RedactedQuery(request.query);
    fields["ip"] = ctx.client_address;
    fields["latency"] = latency;
    fields["user-agent"] = request.headers.Get("User-Agent");
    fields["message"] = LogMessage(ctx.errors);
    log.Write(LevelFor(ctx.response.status), fields);
  };
}

Layer SecurityHeaders() {
  return [](Context& ctx, const Next& next) {
    next();
    // Set only after next(), because Recovery replaces the whole response and would drop headers
    // set earlier.
    ctx.response.headers.Set("X-Frame-Options", "DENY");
    ctx.response.headers.Set("X-XSS-Protection", "1; mode=block");
  };
}

Layer Recovery() {
  return [](Context& ctx, const Next& next) {
    try {
      next();
      return;
    } catch (const std::exception& e) {
      ReportException(ctx, e.what());
    } catch (...) {
      ReportException(ctx, "exception of unknown type");
    }
    // Whatever the failed handler had put in the answer is dropped.
    ctx.response = Response{};
    // Only the response is reset: texts already in ctx.errors stay and still reach the request
    // log.
    ctx.response.Empty(500);
  };
}

Layer Compression() {
  return [](Context& ctx, const Next& next) {
    const bool wanted = ctx.request.headers.Get("Accept-Encoding").find("gzip") != std::string::npos &&
                        !IsImagePath(ctx.request.path);
    next();
    Response& response = ctx.response;
    // A body that already has a Content-Encoding would otherwise be encoded twice.
    if (!wanted || response.body.empty() || response.headers.Has("Content-Encoding")) return;
    std::optional<std::string> packed = Gzip(response.body);
    if (!packed) return;
    response.body = std::move(*packed);
    // A length set further in counts the unpacked bytes and would no longer match the body.
    response.headers.Remove("Content-Length");
    response.headers.Set("Content-Encoding", "gzip");
    response.headers.Add("Vary", "Accept-Encoding");
  };
}

Layer Cors() {
  return [](Context& ctx, const Next& next) {
    if (!ctx.request.headers.Has("Origin")) return next();
    Headers& headers = ctx.response.headers;
    headers.Set("Access-Control-Allow-Origin", "*");
    headers.Set("Access-Control-Allow-Credentials", "true");
    headers.Add("Vary", "Origin");
    if (ctx.request.method != "OPTIONS") {
      headers.Set("Access-Control-Expose-Headers", "Content-Length");
      return next();
    }
    headers.Add("Vary", "Access-Control-Request-Method");
    headers.Add("Vary", "Access-Control-Request-Headers");
    headers.Set("Access-Control-Allow-Methods", kAllowedMethods);
    headers.Set("Access-Control-Allow-Headers", kAllowedHeaders);
    headers.Set("Access-Control-Max-Age", kPreflightMaxAge);
    // next() is not called, so nothing further in runs for a preflight.
    ctx.response.Empty(204);
  };
}

// The cap stands outside the rate limit, so a request waits for its slot before it asks for a
// token: ratelim 1000 gives 1150 slots and a bucket of 100 tokens. Compression stands outside
// StaticUI, so UI files other than images can be packed too. The request log is held by reference
// and must outlive the installed layers.
void InstallGlobalLayers(Router& router, const GlobalLayerSettings& settings) {
  router.Use(ResolveClientAddress(settings.proxed));
  router.Use(RequestLog(settings.request_log, settings.now));
  router.Use(SecurityHeaders());
  router.Use(Recovery());
  router.Use(HttpMetrics(settings.registry, settings.now));
  router.Use(ConcurrencyCap(settings.ratelim));
  router.Use(GlobalRateLimit(settings.ratelim, settings.now));
  router.Use(Compression());
  router.Use(Cors());
  router.Use(StaticUI(settings.manage_folder));
}

}  // namespace ombrix::api

#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace ombrix {
namespace {

constexpr std::size_t kLargeBody = 1024 * 1024;    // libcurl's largest upload buffer is 2 MiB
constexpr std::size_t kStreamBuffer = 256 * 1024;  // per read of a streamed response

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the callbacks of one exchange share.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool head_told = false;
  bool streaming = false;
  std::string failure;  // why a callback stopped the transfer

  void TellHead() {
    if (head_told) return;
    head_told = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    streaming = request->on_body && response->status >= 200 && response->status < 300;
    if (request->on_head) request->on_head(response->status, response->headers);
  }
};

size_t TakeBody(char* data, size_t size, size_t count, void* out) {
  auto& x = *static_cast<Exchange*>(out);
  const size_t n = size * count;
  x.TellHead();
  if (x.streaming) {
    if (!x.request->on_body(std::string_view(data, n))) {
      x.failure = "transfer stopped by the receiver";
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (x.response->body.size() + n > x.request->max_body) {
    x.failure = "response body larger than " + std::to_string(x.request->max_body) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  x.response->body.append(data, n);
  return n;
}

size_t TakeHeader(char* data, size_t size, size_t count, void* out) {
  auto& x = *static_cast<Exchange*>(out);
  std::string line(data, size * count);
  // A new status line (after "100 Continue" or a redirect) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) {
    x.response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r\n") + 1);
      return s;
    };
    x.response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList BuildHeaders(const HttpRequest& request) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw HttpError("out of memory");
    }
    list = next;
  };
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    has_type = has_type || SameName(name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body; and a body sent with a method
  // other than POST gets no form content type that the caller did not ask for.
  append("Expect:");
  if (!has_type && request.method != "POST") append("Content-Type:");
  return {list, curl_slist_free_all};
}

HttpResponse PerformOn(CURL* h, const HttpRequest& request) {
  HeaderList headers = BuildHeaders(request);
  HttpResponse response;
  Exchange exchange{h, &request, &response};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // PUT and POST always send a length, "Content-Length: 0" for an empty body.
  std::string_view body = request.body_view.empty() ? std::string_view(request.body) : request.body_view;
  if (!body.empty() || request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Large bodies and streams move in bigger blocks: fewer system calls and callbacks.
  if (body.size() >= kLargeBody)
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBody));
  if (request.on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBuffer));
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_peer ? 2L : 0L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    // The system's authorities stay trusted through their hashed folder.
    if (request.also_system_authorities) curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (!exchange.failure.empty()) throw HttpError(exchange.failure);
    throw HttpError(error[0] ? error : curl_easy_strerror(code));
  }
  exchange.TellHead();
  return response;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

HttpResponse Perform(const HttpRequest& request) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError("cannot create an HTTP client handle");
  return PerformOn(curl.get(), request);
}

struct HttpSession::Handle {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
};

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {}

HttpSession::~HttpSession() = default;

HttpResponse HttpSession::Perform(const HttpRequest& request) {
  GlobalInit();
  if (!handle_->curl) {
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw HttpError("cannot create an HTTP client handle");
  } else {
    curl_easy_reset(handle_->curl.get());  // keeps the open connections
  }
  return PerformOn(handle_->curl.get(), request);
}

}  // namespace ombrix

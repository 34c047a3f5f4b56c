/*
 * Turns an HttpRequest into libcurl options and gathers the answer through callbacks. Perform and
 * HttpSession::Perform both end in PerformOn, which blocks while TakeHeader and TakeBody fill an
 * Exchange. HttpBodyStream drives a multi handle step by step instead, so the transfer can rest
 * between head and body; its State holds what the callbacks touch. Both ways share BuildHeaders
 * and Configure, which leave libcurl with pointers into the request, the header list and the error
 * buffer, so these must live as long as the transfer.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/curl_common.h"

namespace ombrix {
namespace {

constexpr std::size_t kLargeBody = 1024 * 1024;    // libcurl's largest upload buffer is 2 MiB
constexpr std::size_t kStreamBuffer = 256 * 1024;  // per read of a streamed response

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
  // casts matter too: tolower is undefined for negative char values.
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
    // Called before each body chunk and once more after the transfer, so the guard makes on_head
    // run a single time. Waiting until the body starts or the transfer ends means the status is
    // that of the final response, and whether to stream is settled before the first chunk is
    // handled.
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
      // libcurl would report just a generic write error, so the reason is kept here for PerformOn
      // to throw.
      x.failure = "transfer stopped by the receiver";
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Checked before appending, so the collected body stays within the limit: with max_body 100 and
  // 90 bytes held, a chunk of 10 passes and one of 11 fails.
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
  // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value. The blank line
  // that ends the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      // For a value of nothing but blanks the search gives npos, and npos + 1 wraps to 0, which
      // empties the string.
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
      // A failed append leaves the old list intact, and no HeaderList owns it yet, so it must be
      // freed before throwing.
      curl_slist_free_all(list);
      throw HttpError("out of memory");
    }
    list = next;
  };
  bool has_type = false, has_accept = false;
  for (const auto& [name, value] : request.headers) {
    has_type = has_type || SameName(name, "Content-Type");
    has_accept = has_accept || SameName(name, "Accept");
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body; and a body sent with a method
  // other than POST gets no form content type that the caller did not ask for.
  append("Expect:");
  if (!has_type && request.method != "POST") append("Content-Type:");
  // A bare "Name:" makes libcurl leave out the header it would add itself, unlike "Name;", which
  // sends it empty.
  if (!has_accept && !request.default_accept) append("Accept:");
  return {list, curl_slist_free_all};
}

// The options every exchange sets from its request (not the callbacks).
void Configure(CURL* h, const HttpRequest& request, curl_slist* headers, char* error) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A followed POST is libcurl's own (it turns into a GET after 301, 302 and 303); a
  // method named explicitly would be kept for every hop.
  if (!(request.follow_redirects && request.method == "POST")) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl::SetTimeLimits(
      h, {.total = request.timeout, .connect = request.connect_timeout, .stall = request.stall_timeout});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Without this libcurl would wait for the body that the response's length announces but a HEAD
  // answer does not carry.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // PUT and POST always send a length, "Content-Length: 0" for an empty body.
  std::string_view body = request.body_view.empty() ? std::string_view(request.body) : request.body_view;
  if (!body.empty() || request.method == "PUT" || request.method == "POST") {
    // libcurl keeps this pointer without copying the bytes. The explicit size lets a body contain
    // zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Large bodies and streams move in bigger blocks: fewer system calls and callbacks.
  if (body.size() >= kLargeBody)
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBody));
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl::SetVerification(h, {.verify_peer = request.verify_peer,
                            .ca_file = request.ca_file,
                            .also_system_authorities = request.also_system_authorities});
}

// Runs one blocking exchange on a fresh or reset handle. Afterwards the handle still points at
// this function's locals, so it must be reset or destroyed before any further use.
HttpResponse PerformOn(CURL* h, const HttpRequest& request) {
  HeaderList headers = BuildHeaders(request);
  HttpResponse response;
  Exchange exchange{h, &request, &response};
  char error[CURL_ERROR_SIZE] = {0};
  Configure(h, request, headers.get(), error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (request.on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBuffer));
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The most specific reason wins: a callback's own text, then libcurl's detailed message, then
    // the general text for the code.
    if (!exchange.failure.empty()) throw HttpError(exchange.failure);
    throw HttpError(error[0] ? error : curl_easy_strerror(code));
  }
  // With an empty body TakeBody did not run, so status and on_head are dealt with here.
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
  curl::GlobalInit();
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
  curl::GlobalInit();
  if (!handle_->curl) {
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw HttpError("cannot create an HTTP client handle");
  } else {
    // Also clears the pointers to the previous call's request, headers and buffers, which are no
    // longer valid.
    curl_easy_reset(handle_->curl.get());  // keeps the open connections
  }
  return PerformOn(handle_->curl.get(), request);
}

// ---- HttpBodyStream ------------------------------------------------------------------

struct HttpBodyStream::State {
  // An owned copy, because libcurl reads from it after the constructor has returned. A body_view
  // in it still refers to the caller's memory.
  HttpRequest request;
  std::function<bool()> interrupted;
  int wake_fd = -1;  // readable: look at `interrupted` now
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{nullptr, curl_multi_cleanup};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
  HeaderList header_list{nullptr, curl_slist_free_all};
  char error[CURL_ERROR_SIZE] = {0};
  long status = 0;
  HttpHeaders headers;
  bool head_done = false;  // the final response's header block has ended
  bool paused = false;     // the body waits for a reader
  bool finished = false;
  bool added = false;
  CURLcode result = CURLE_OK;
  // Set just while ReadBody runs; while it is null, Body pauses the transfer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_refused = false;

  ~State() {
    // The easy handle must leave the multi handle before either is cleaned up. The members are
    // then destroyed in reverse order, easy before multi. `added` stays false when the constructor
    // throws early.
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  static size_t Header(char* data, size_t size, size_t count, void* out) {
    auto& s = *static_cast<State*>(out);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      s.headers.clear();
      s.head_done = false;
      return n;
    }
    // A blank line ends a header block, and this decides whether it was the final one. With
    // redirects followed, a 100, then a 302 with Location, then a 200 sets head_done at the 200. A
    // 302 without Location, or a 304, counts as final because libcurl has nowhere to go next.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &code);
      const bool has_location = std::any_of(s.headers.begin(), s.headers.end(),
                                            [](const auto& h) { return SameName(h.first, "Location"); });
      const bool interim = code >= 100 && code < 200;
      const bool redirected =
          s.request.follow_redirects && code >= 300 && code < 400 && code != 304 && has_location;
      if (!interim && !redirected) {
        s.status = code;
        s.head_done = true;
      }
      return n;
    }
    // Calls the member below, which fills a plain header list, not the free function of the same
    // name that expects an Exchange.
    return TakeHeader(data, size, count, &s.headers);
  }

  static size_t TakeHeader(char* data, size_t size, size_t count, HttpHeaders* headers) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto trim = [](std::string t) {
        t.erase(0, t.find_first_not_of(" \t"));
        t.erase(t.find_last_not_of(" \t\r\n") + 1);
        return t;
      };
      headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t Body(char* data, size_t size, size_t count, void* out) {
    auto& s = *static_cast<State*>(out);
    const size_t n = size * count;
    if (!s.head_done) return n;  // the body of a redirect or an interim answer
    if (!s.sink) {
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and hands it again on resume
    }
    if (!(*s.sink)(std::string_view(data, n))) {
      s.sink_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static int Progress(void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& s = *static_cast<State*>(out);
    // A non-zero result makes libcurl abort the transfer, so an interrupt is also noticed inside
    // curl_multi_perform, not just between the rounds of Drive.
    return s.interrupted && s.interrupted() ? 1 : 0;
  }

  // Runs the transfer until it finishes or `stop` holds; false when interrupted.
  template <class Stop>
  bool Drive(Stop stop) {
    // Returning true means that the transfer finished or `stop` holds, not that it succeeded;
    // callers must look at `finished` and `result`. False also covers a failing multi handle.
    while (!finished && !stop()) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Looked at again right after the work, so a head that has just arrived is returned without
      // another wait.
      if (finished || stop()) break;
      if (interrupted && interrupted()) return false;
      // The poll ends early on socket activity or when wake_fd becomes readable; otherwise the
      // loop comes round after 100 ms to ask `interrupted` again.
      curl_waitfd wake{wake_fd, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi.get(), wake_fd >= 0 ? &wake : nullptr, wake_fd >= 0 ? 1 : 0, 100, nullptr);
    }
    return true;
  }
};

HttpBodyStream::HttpBodyStream(const HttpRequest& request, std::function<bool()> interrupted)
    : state_(std::make_unique<State>()) {
  curl::GlobalInit();
  State& s = *state_;
  // Copied before Configure runs, so that libcurl's pointers refer to the copy and not to the
  // caller's request.
  s.request = request;
  s.interrupted = std::move(interrupted);
  s.wake_fd = request.wake_fd;
  s.multi.reset(curl_multi_init());
  s.easy.reset(curl_easy_init());
  if (!s.multi || !s.easy) throw HttpError("cannot create an HTTP client handle");
  s.header_list = BuildHeaders(s.request);
  CURL* h = s.easy.get();
  Configure(h, s.request, s.header_list.get(), s.error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, State::Body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, State::Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBuffer));
  // Progress reporting is off by default, and Progress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, State::Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  if (curl_multi_add_handle(s.multi.get(), h) != CURLM_OK) throw HttpError("cannot start the HTTP exchange");
  s.added = true;
  // Body data that arrives along with the head meets a null sink, so it pauses the transfer and
  // waits for ReadBody.
  if (!s.Drive([&s] { return s.head_done; })) throw HttpError("HTTP exchange interrupted");
  // A short exchange can finish entirely in here. A failure is thrown now; a success leaves
  // `finished` set for ReadBody to find.
  if (s.finished && s.result != CURLE_OK) {
    throw HttpError(s.error[0] ? s.error : curl_easy_strerror(s.result));
  }
  if (!s.head_done) throw HttpError("no response");
}

HttpBodyStream::~HttpBodyStream() = default;

long HttpBodyStream::status() const { return state_->status; }

const HttpHeaders& HttpBodyStream::headers() const { return state_->headers; }

bool HttpBodyStream::ReadBody(const std::function<bool(std::string_view)>& sink) {
  State& s = *state_;
  // Covers an empty body that completed in the constructor as well as repeated calls: the sink is
  // not called and the earlier outcome is returned.
  if (s.finished) return s.result == CURLE_OK;
  // Must be set before resuming, since curl_easy_pause may call Body right away and a null sink
  // would pause it again.
  s.sink = &sink;
  if (s.paused) {
    s.paused = false;
    curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);  // may hand the kept data to the sink now
  }
  // This stop condition does not hold at any point, so Drive ends when the transfer finishes, is
  // interrupted or fails.
  const bool driven = s.Drive([] { return false; });
  // The sink belongs to the caller and may be gone once this call returns.
  s.sink = nullptr;
  if (!driven || !s.finished) {
    // Interrupted: the transfer ends here; later reads find nothing.
    s.finished = true;
    // Recording a failure makes later calls return false instead of passing a cut-off body as
    // complete.
    s.result = CURLE_ABORTED_BY_CALLBACK;
    return false;
  }
  return s.result == CURLE_OK;
}

}  // namespace ombrix

// The one HTTP(S) client of the program, on libcurl: a request in, a response out.
//
// Certificates are verified against the system's authorities (or those of `ca_file`)
// unless the caller turns verification off explicitly.
//
// Streaming: a request may hand its successful (2xx) response body to `on_body` chunk by
// chunk instead of collecting it, so a download of any size runs in fixed memory; the
// body of any other answer (an error document) is still collected in `body`.
// Sessions: an HttpSession keeps its connections open between requests (keep-alive), for
// callers that send many requests to one server.
//
// Thread-safety: Perform may be called from any thread; each call uses its own handle. An
// HttpSession is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When not empty, the body sent instead of `body`, without a copy; the caller keeps it
  // alive for the call.
  std::string_view body_view;
  std::chrono::milliseconds timeout{30000};      // the whole exchange; 0: no limit (see stall_timeout)
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  // When set, a transfer that moves no byte for this long fails (for long streams without
  // an overall limit).
  std::chrono::seconds stall_timeout{0};
  bool verify_peer = true;
  bool path_as_is = false;  // send "/./" and "/../" in the URL's path unchanged
  bool follow_redirects = false;
  bool default_accept = true;  // libcurl's "Accept: */*" when the headers name none
  std::string ca_file;         // when set: trust the authorities in this PEM file instead of the system's
  bool also_system_authorities = false;  // with ca_file: trust the system's authorities too
  // A 2xx body goes here chunk by chunk instead of into HttpResponse::body; returning false
  // aborts the transfer (Perform then throws HttpError).
  std::function<bool(std::string_view)> on_body;
  // Called once the status line and headers of the final response are in, before the body.
  std::function<void(long status, const HttpHeaders& headers)> on_head;
  // A collected body larger than this fails the request (HttpError).
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // HttpBodyStream: a descriptor that becomes readable when the caller must stop (a
  // job's halt); its waits then look at `interrupted` at once instead of at the next
  // 100 ms look. -1: none.
  int wake_fd = -1;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;

  // The value of the first header named `name` (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// Raised when no response arrived (connection, TLS, time limit), or when it was cut off
// or refused by the caller; its text says why.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HttpResponse Perform(const HttpRequest& request);

// Requests over connections kept open between them.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpResponse Perform(const HttpRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// An exchange whose body is read after the head, at the caller's pace: the constructor
// returns once the status line and headers of the final response are in (or throws
// HttpError); ReadBody then hands the body to a sink chunk by chunk, so the body never
// has to sit in memory. The request's timeout covers the whole exchange, body included.
// `interrupted` is polled while waiting (about every 100 ms, and at once when the
// request's wake_fd becomes readable); true ends the exchange with HttpError. The request's on_body, on_head
// and max_body are not used.
class HttpBodyStream {
 public:
  HttpBodyStream(const HttpRequest& request, std::function<bool()> interrupted);
  ~HttpBodyStream();
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  long status() const;
  const HttpHeaders& headers() const;  // those of the final response, in arrival order

  // Moves the rest of the body to `sink` (false from it stops the transfer); returns
  // false when the body could not be read whole. A second call finds nothing left.
  bool ReadBody(const std::function<bool(std::string_view)>& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrix

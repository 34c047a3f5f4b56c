// The one HTTP(S) client of the program, on libcurl: a request in, a response out.
//
// Certificates are verified against the system's authorities (or those of `ca_file`)
// unless the caller turns verification off explicitly.
// Thread-safety: Perform may be called from any thread; each call uses its own handle.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrix {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  bool verify_peer = true;
  std::string ca_file;  // when set: trust the authorities in this PEM file instead of the system's
  bool also_system_authorities = false;  // with ca_file: trust the system's authorities too
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

// Raised when no response arrived (connection, TLS, time limit); its text says why.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HttpResponse Perform(const HttpRequest& request);

}  // namespace ombrix

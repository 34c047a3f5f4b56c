// The HTTPS transport of the service: a TLS listener and its HTTP/1.1 sessions on a
// few Asio threads. Each complete request becomes an api::Request that the router
// serves on a Context; the router's api::Response goes back with its Content-Length.
//
// The transport protects the service on its own: request header and body limits
// (431 and 413, answered before the body is read), refusal of transfer codings other
// than chunked (400, or 501 when chunked is last), time limits for the handshake,
// each request and idle keep-alive connections, and a cap on the requests one
// connection may send. A failing session only ends its own connection.
//
// Life: construct, Listen, Serve (blocks, typically on its own thread), Shutdown from
// another thread, let Serve return, destroy.
// Thread-safety: Shutdown may be called from any thread while Serve runs; the other
// members belong to the thread that owns the server. Handlers run on the server's
// threads, several at once, so the router must be safe to share read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/https_client_address.h"
#include "api/router.h"

namespace ombrix::api {

struct HttpsServerOptions {
  std::string bind_address = "127.0.0.1";  // an IP address or a host name
  int port = 44399;                        // 0: any free port (see HttpsServer::port)
  std::filesystem::path cert_file;         // PEM chain, the service certificate first
  std::filesystem::path key_file;          // PEM private key
  bool proxed = false;                     // client addresses from proxy headers
  std::uint64_t body_limit = 32ull << 20;  // bytes of one request body, else 413
  std::uint32_t header_limit = 32u << 10;  // bytes of request line and headers, else 431
  int max_requests_per_connection = 1000;  // then the connection closes after its answer
  int threads = 4;                         // threads that run sessions and handlers
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds header_timeout{30'000};  // the header of a request in progress
  std::chrono::milliseconds body_timeout{300'000};   // the whole body of one request
  std::chrono::milliseconds idle_timeout{120'000};   // waiting for the next request
  std::chrono::milliseconds write_timeout{60'000};   // sending one answer
  std::chrono::milliseconds close_timeout{2'000};    // the TLS goodbye, or draining after 413
  std::chrono::milliseconds ocsp_timeout{10'000};    // fetching the OCSP staple at start
  // Requests for which this answers true may take long (see long_requests.h). They are
  // served on long_request_threads threads of their own, so that they never hold up the
  // threads that serve every other request. At most long_request_threads +
  // long_request_queue of them are taken at once; the next is answered 503.
  std::function<bool(const Request&)> long_request;
  int long_request_threads = 2;
  int long_request_queue = 16;
};

// Why Listen failed: the certificate, the key or the TLS parameters could not be used,
// or the address could not be listened on.
enum class ListenFailure { kNone, kTls, kListener };

struct ListenResult {
  ListenFailure failure = ListenFailure::kNone;
  std::string error;         // why, when failure is not kNone
  std::string ocsp_warning;  // why the service runs without an OCSP staple (see ocsp_staple.h)
};

class HttpsServer {
 public:
  // REQUIRES: `router` outlives the server and is fully configured.
  HttpsServer(HttpsServerOptions options, const Router& router);
  // REQUIRES: Serve is not running.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate and key, fetches the OCSP staple, sets up TLS and listens.
  ListenResult Listen();
  // The port listened on (the chosen one when options.port is 0), once Listen succeeded.
  int port() const;

  // Accepts and serves connections until Shutdown, on the calling thread and
  // options.threads − 1 more. Nothing when serving ended through Shutdown; otherwise
  // why serving failed.
  std::optional<std::string> Serve();

  // Stops accepting, closes idle connections at once, lets requests in progress finish
  // and closes their connections after their answers. True when every connection ended
  // within `limit`; otherwise the rest are cut off, Serve is told to return (after any
  // handler still running), and the result is false.
  bool Shutdown(std::chrono::milliseconds limit);

  // True when the serving threads ran a task posted to them within `limit`: the
  // service's loop still turns (the watchdog asks this before each ping).
  bool Responsive(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::api

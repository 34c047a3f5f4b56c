// What the HTTPS transport tests share: certificates made with the openssl tool, a
// server serving on its own thread, a libcurl connection that is kept between
// requests, and a raw TLS client for bytes no well-behaved client would send.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/https_server.h"
#include "core/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::api::testing {

using namespace std::chrono_literals;
using ombrix::testing::RunProcess;
using ombrix::testing::TempDir;

// A self-signed certificate for 127.0.0.1 and localhost with its key, in `dir`.
// `key_kind`: "rsa:2048" or "ec" (P-256).
inline void MakeCertificate(const std::filesystem::path& dir, const std::string& name,
                            const std::string& key_kind) {
  std::vector<std::string> args = {
      "openssl", "req",         "-x509",         "-nodes",     "-days",
      "1",       "-subj",       "/CN=localhost", "-addext",    "subjectAltName=IP:127.0.0.1,DNS:localhost",
      "-keyout", name + ".key", "-out",          name + ".crt"};
  if (key_kind == "ec") {
    args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    args.insert(args.end(), {"-newkey", key_kind});
  }
  auto made = RunProcess(args, dir);
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
}

// An HttpsServer on a free loopback port, serving on its own thread until Stop.
class RunningServer {
 public:
  RunningServer(const Router& router, HttpsServerOptions options) : server_(WithFreePort(options), router) {
    listen_ = server_.Listen();
    if (listen_.failure == ListenFailure::kNone)
      serving_ = std::thread([this] { served_ = server_.Serve(); });
  }
  // Every test ends with the server shut down, and nothing may hold the shutdown up.
  ~RunningServer() { EXPECT_TRUE(Stop()) << "connections outlived the shutdown"; }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Shutdown with `limit`, then waits for Serve to return.
  bool Stop(std::chrono::milliseconds limit = 10s) {
    if (!serving_.joinable()) return true;
    bool in_time = server_.Shutdown(limit);
    serving_.join();
    return in_time;
  }

  const ListenResult& listen() const { return listen_; }
  const std::optional<std::string>& served() const { return served_; }
  int port() const { return server_.port(); }
  HttpsServer& server() { return server_; }
  std::string Url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port()) + target;
  }

 private:
  static HttpsServerOptions WithFreePort(HttpsServerOptions options) {
    options.port = 0;
    return options;
  }

  HttpsServer server_;
  ListenResult listen_;
  std::optional<std::string> served_;
  std::thread serving_;
};

// One libcurl handle: libcurl keeps its connection open between the requests made
// with it, as long as the server allows.
class CurlConnection {
 public:
  struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    HttpHeaders headers;
    long new_connections = 0;  // connections libcurl had to open for this request

    std::string Header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
      }
      return {};
    }
  };

  explicit CurlConnection(std::string ca_file) : ca_file_(std::move(ca_file)), handle_(curl_easy_init()) {}
  ~CurlConnection() { curl_easy_cleanup(handle_); }
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;

  Answer Perform(const std::string& method, const std::string& url, const std::string& body = {},
                 const HttpHeaders& headers = {}) {
    Answer answer;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);  // forgets the previous request's body
    curl_easy_setopt(handle_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (!body.empty()) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlConnection::AppendBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlConnection::AppendHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &answer.headers);
    answer.code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &answer.new_connections);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return answer;
  }

 private:
  static size_t AppendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  static size_t AppendHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(" \r\n") + 1);
      static_cast<HttpHeaders*>(out)->emplace_back(line.substr(0, colon), value);
    }
    return size * count;
  }

  std::string ca_file_;
  CURL* handle_;
};

// What a raw exchange brought back: the bytes received, and whether the server ended
// the connection (rather than the client giving up waiting).
struct RawAnswer {
  std::string bytes;
  bool closed_by_server = false;
};

// Opens a TLS connection to 127.0.0.1:`port` (certificate unchecked), sends `bytes`,
// and reads until the server closes the connection or `wait` passes without data.
inline RawAnswer RawTlsExchange(int port, const std::string& bytes, std::chrono::seconds wait = 20s) {
  RawAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0) {
    char buffer[4096];
    for (;;) {
      errno = 0;
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n > 0) {
        answer.bytes.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      int reason = SSL_get_error(ssl.get(), n);
      bool timed_out = reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
      answer.closed_by_server = !timed_out;
      break;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace ombrix::api::testing

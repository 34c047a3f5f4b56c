// A one-connection TCP server on 127.0.0.1 that follows a fixed script: it sends lines
// and records what the client sends. The FTP tests use it only for server behaviour the
// real peers do not show on demand (a refused greeting, a refused AUTH TLS, a server
// that never speaks); everything else runs against the real servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"

namespace ombrix::remote::ftp::testing {

class ScriptedServer {
 public:
  // `lines_to_send` go out one per line received (the first before anything is read);
  // the connection ends after the last one has been answered or after `linger_ms`.
  explicit ScriptedServer(std::vector<std::string> lines_to_send, int linger_ms = 2000)
      : lines_(std::move(lines_to_send)), linger_ms_(linger_ms) {
    listener_ = ::ombrix::testing::ListenOnLoopback(4, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent so far.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::size_t next = 0;
    auto send_next = [&] {
      if (next >= lines_.size()) return;
      std::string line = lines_[next++];
      if (!line.empty()) {
        line += "\r\n";
        (void)::write(fd, line.data(), line.size());
      }
    };
    send_next();
    std::string pending;
    pollfd c{fd, POLLIN, 0};
    while (::poll(&c, 1, linger_ms_) > 0) {
      char buffer[1024];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        pending.erase(0, eol + 1);
        send_next();
      }
    }
    ::close(fd);
  }

  std::vector<std::string> lines_;
  int linger_ms_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace ombrix::remote::ftp::testing

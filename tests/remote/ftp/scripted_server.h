// A one-connection TCP server on 127.0.0.1 that follows a fixed script: it sends lines
// and records what the client sends. The FTP tests use it only for server behaviour the
// real peers do not show on demand (a refused greeting, a refused AUTH TLS, a server
// that never speaks, a PASV reply aimed elsewhere, a listing without end); everything
// else runs against the real servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

// The data side of a scripted server: listens on `ip` (any loopback address), accepts
// one connection and sends `content` once or, with `endless`, again and again until the
// client stops reading. The control side points clients at it with PasvReply().
class DataListener {
 public:
  DataListener(const std::string& ip, int port, std::string content, bool endless = false)
      : content_(std::move(content)), endless_(endless) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ip_ = ip;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DataListener() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  bool accepted() const { return accepted_.load(); }
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" naming this listener.
  std::string PasvReply() const {
    std::string hosts = ip_;
    for (char& c : hosts) c = c == '.' ? ',' : c;
    return "227 Entering Passive Mode (" + hosts + "," + std::to_string(port_ / 256) + "," +
           std::to_string(port_ % 256) + ")";
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    accepted_ = true;
    std::string block = content_;
    while (endless_ && block.size() < 64 * 1024) block += content_;
    do {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
    } while (endless_);
    ::close(fd);
  }

  std::string content_;
  bool endless_;
  std::string ip_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace ombrix::remote::ftp::testing

// OpenSSH's own sftp-server program, run as a child over pipes, behind a shim that
// answers out of order and cuts data replies short.
//
// Why a shim: OpenSSH answers strictly in order and always sends full blocks, so over
// the real connection the client's handling of out-of-order replies and short reads
// would never run. The shim keeps the real server (and its real data) and only changes
// the order and length of its answers, as other servers legitimately do.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "remote/sftp/sftp_transport.h"

extern char** environ;

namespace ombrix::testing {

inline constexpr char kSftpServerProgram[] = "/usr/lib/openssh/sftp-server";

class ReorderingSftpServer final : public remote::sftp::SftpTransport {
 public:
  struct Counters {
    int batches_reversed = 0;  // batches of two or more replies handed over in reverse
    int data_cut = 0;          // data replies cut to half their length
  };

  ReorderingSftpServer() {
    int to_server[2], from_server[2];
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    char* argv[] = {const_cast<char*>(kSftpServerProgram), nullptr};
    if (posix_spawn(&pid_, kSftpServerProgram, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_server[0]);
    ::close(from_server[1]);
    to_server_ = to_server[1];
    from_server_ = from_server[0];
  }
  ~ReorderingSftpServer() override { (void)Close(); }

  bool started() const { return pid_ > 0; }
  const Counters& counters() const { return counters_; }

  remote::IoResult ReadSome(std::span<char> buffer) override {
    if (ready_.empty() && !Gather()) return {0, ended_ ? "" : "reading from sftp-server failed"};
    std::size_t n = std::min(buffer.size(), ready_.size());
    std::copy_n(ready_.begin(), n, buffer.begin());
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
    return {n};
  }

  remote::IoStatus WriteAll(std::span<const char> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(to_server_, data.data(), data.size());
      if (n <= 0) return {"writing to sftp-server failed"};
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  remote::IoStatus Close() override {
    if (to_server_ >= 0) ::close(to_server_);
    if (from_server_ >= 0) ::close(from_server_);
    to_server_ = from_server_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return {};
  }

 private:
  static std::uint32_t Get32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
  }
  static void Put32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  }

  // Reads until at least one whole reply is there, then whatever else comes within a
  // moment, and queues the replies in reverse order; every other data reply is cut.
  bool Gather() {
    std::vector<std::string> replies;
    int wait_ms = -1;
    while (replies.size() < 32) {
      while (raw_.size() >= 4 && raw_.size() >= 4 + Get32(raw_.data())) {
        std::size_t size = 4 + Get32(raw_.data());
        replies.emplace_back(raw_.substr(0, size));
        raw_.erase(0, size);
      }
      if (!replies.empty()) wait_ms = 5;
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      char chunk[65536];
      ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = n == 0;
        break;
      }
      raw_.append(chunk, static_cast<std::size_t>(n));
    }
    if (replies.empty()) return false;
    if (replies.size() > 1) ++counters_.batches_reversed;
    std::reverse(replies.begin(), replies.end());
    for (auto& reply : replies) {
      constexpr std::uint8_t kData = 103;
      if (reply.size() > 13 && static_cast<std::uint8_t>(reply[4]) == kData && (cut_toggle_ = !cut_toggle_)) {
        std::uint32_t length = Get32(reply.data() + 9);
        if (length >= 2) {
          length /= 2;
          reply.resize(13 + length);
          Put32(reply.data() + 9, length);
          Put32(reply.data(), static_cast<std::uint32_t>(reply.size() - 4));
          ++counters_.data_cut;
        }
      }
      ready_.insert(ready_.end(), reply.begin(), reply.end());
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_server_ = -1, from_server_ = -1;
  std::string raw_;
  std::deque<char> ready_;
  bool ended_ = false;
  bool cut_toggle_ = false;
  Counters counters_;
};

}  // namespace ombrix::testing

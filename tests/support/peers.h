// Where the real servers of tests/peers/ are, and whether they run. A test that needs a
// peer calls OMBRIX_REQUIRE_PEER(peer) first: a missing peer skips the test, unless
// OMBRIX_PEERS=1 (set by scripts/test.sh, which starts the peers), where it fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ombrix::testing {

inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

inline bool PeersRequired() { return EnvOr("OMBRIX_PEERS", "0") == "1"; }

// True when something on 127.0.0.1:`port` answers with a line starting with `greeting`
// within a second.
inline bool LoopbackServerGreets(int port, const std::string& greeting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    while (got.size() < greeting.size() && ::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.rfind(greeting, 0) == 0;
}

// The OpenSSH server of tests/peers/sshd.sh.
struct SshdPeer {
  std::filesystem::path dir;  // its state: client keys, banner.txt, host_*.pub, known_hosts
  int port = 2222;
  std::string address;  // "127.0.0.1:port"
  std::string password_user = "sftppw";
  std::string password = "Passw0rd!";
  std::string key_user = "sftpkey";  // authorised key: dir/client_rsa (OpenSSH) = client_rsa.pem (PEM)
  bool running = false;

  std::filesystem::path home(const std::string& user) const { return dir / "home" / user; }
};

inline SshdPeer FindSshdPeer() {
  SshdPeer peer;
  std::string home = EnvOr("PEERS_HOME", "/tmp/ombrix-peers");
  peer.dir = EnvOr("SSHD_DIR", home + "/run/sshd");
  peer.port = std::atoi(EnvOr("SSHD_PORT", "2222").c_str());
  peer.address = "127.0.0.1:" + std::to_string(peer.port);
  peer.running =
      std::filesystem::exists(peer.dir / "client_rsa") && LoopbackServerGreets(peer.port, "SSH-2.0-");
  return peer;
}

}  // namespace ombrix::testing

// Skips (or, with OMBRIX_PEERS=1, fails) the current test when `peer` is not running.
#define OMBRIX_REQUIRE_PEER(peer)                                                                \
  do {                                                                                           \
    if (!(peer).running) {                                                                       \
      if (::ombrix::testing::PeersRequired()) {                                                  \
        GTEST_FAIL() << "test peer not running; start it with: bash tests/peers/peers.sh start"; \
      } else {                                                                                   \
        GTEST_SKIP() << "test peer not running (bash tests/peers/peers.sh start)";               \
      }                                                                                          \
    }                                                                                            \
  } while (0)

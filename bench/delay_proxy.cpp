// A TCP proxy that adds a fixed one-way delay in both directions, so that loopback
// behaves like a link with a round trip of twice that delay (this kernel has no netem).
// Bandwidth is not limited: only latency is added, which is what decides whether a
// protocol client keeps enough requests in flight.
//
//   delay_proxy LISTEN_PORT TARGET_HOST TARGET_PORT ONE_WAY_MS
//
// Every accepted connection gets its own upstream connection and two pumps; each pump
// reads what arrives, stamps it with its due time and writes it when due. A pump holds
// at most kMaxBuffered bytes in flight and stops reading beyond that, so a fast sender
// is slowed by TCP flow control instead of growing the proxy's memory.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxBuffered = 64 * 1024 * 1024;

struct Piece {
  Clock::time_point due;
  std::vector<char> bytes;
};

// Moves bytes from `from` to `to`, each piece no earlier than `delay` after it arrived.
void Pump(int from, int to, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> line;
  std::size_t buffered = 0;
  bool ended = false;

  std::thread writer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ended || !line.empty(); });
      if (line.empty()) break;
      Clock::time_point due = line.front().due;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      Piece piece = std::move(line.front());
      line.pop_front();
      lock.unlock();
      std::size_t sent = 0;
      bool failed = false;
      while (sent < piece.bytes.size() && !failed) {
        ssize_t n = ::send(to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          failed = true;
        else
          sent += static_cast<std::size_t>(n);
      }
      lock.lock();
      buffered -= piece.bytes.size();
      changed.notify_all();
      if (failed) {
        ended = true;
        line.clear();
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
  });

  std::vector<char> buffer(kChunk);
  for (;;) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ended || buffered < kMaxBuffered; });
      if (ended) break;
    }
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::lock_guard lock(mutex);
    line.push_back({Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
    buffered += static_cast<std::size_t>(n);
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  writer.join();
  ::shutdown(from, SHUT_RD);
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_HOST TARGET_PORT ONE_WAY_MS\n", argv[0]);
    return 2;
  }
  const std::string target_host = argv[2], target_port = argv[3];
  const std::chrono::milliseconds delay(std::atoi(argv[4]));

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::fprintf(stderr, "delay_proxy: 127.0.0.1:%s -> %s:%s, %d ms each way\n", argv[1], argv[2], argv[3],
               static_cast<int>(delay.count()));
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, target_host, target_port, delay] {
      int server = Dial(target_host, target_port);
      if (server < 0) {
        ::close(client);
        return;
      }
      NoDelay(client);
      NoDelay(server);
      std::thread up(Pump, client, server, delay);
      Pump(server, client, delay);
      up.join();
      ::close(client);
      ::close(server);
    }).detach();
  }
}

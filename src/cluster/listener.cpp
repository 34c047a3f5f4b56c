/*
 * Keeps one thread on one database connection and passes incoming notifications to handlers by
 * channel. The outer loop connects, issues the LISTENs and runs the connect handlers; the inner
 * loop runs periodic handlers that are due, waits for the socket or the stop signal, and
 * dispatches what arrived. An exception, including one thrown by a handler, ends the inner loop
 * and leads to a new connection.
 */
#include "cluster/listener.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <future>

#include "cluster/pg.h"

namespace ombrix::cluster {

Listener::Listener(std::string conninfo, ProgramLog& log)
    : conninfo_(std::move(conninfo)), log_(log), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  if (started_.exchange(true)) return;
  std::promise<void> first;
  auto ready = first.get_future();
  thread_ = std::thread([this, first = std::move(first)]() mutable {
    bool told = false;
    // A promise may be set only once, yet each reconnection passes here, so told guards it.
    auto tell = [&] {
      if (!told) first.set_value();
      told = true;
    };
    while (!stopping_) {
      try {
        PgConnection conn(conninfo_, std::chrono::seconds(10));
        // Quoting keeps the channel's exact spelling, which must match the key that is looked up
        // in handlers_ later.
        for (const auto& [channel, handler] : handlers_) conn.Exec("LISTEN " + QuoteIdentifier(channel));
        tell();
        for (const auto& handler : on_connect_) handler();
        // Counting starts at the connection, so a 5-second handler first runs about five seconds
        // after it.
        std::vector<std::chrono::steady_clock::time_point> last_run(periodic_.size(),
                                                                    std::chrono::steady_clock::now());
        while (!stopping_) {
          auto now = std::chrono::steady_clock::now();
          for (std::size_t i = 0; i < periodic_.size(); ++i) {
            if (now - last_run[i] < periodic_[i].period) continue;
            last_run[i] = now;
            periodic_[i].handler();
          }
          pollfd fds[2] = {{conn.Socket(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
          // The one-second limit lets periodic handlers run on a quiet connection.
          if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
          if (stopping_) break;
          for (const PgNotification& n : conn.TakeNotifications()) {
            auto it = handlers_.find(n.channel);
            if (it != handlers_.end()) it->second(n.payload);
          }
        }
      } catch (const std::exception& e) {
        tell();
        log_.Write(LogLevel::Error, OrderedJson{{"cluster", "notification connection lost, reconnecting"},
                                                {"error", e.what()}});
        if (StopRequested(1000)) break;
      }
    }
    tell();
  });
  ready.wait();
}

bool Listener::StopRequested(int ms) {
  pollfd fd{wake_.get(), POLLIN, 0};
  ::poll(&fd, 1, ms);
  return stopping_;
}

void Listener::Stop() {
  // The flag is set before the write, so a woken thread sees it. Nothing reads the eventfd, so it
  // stays readable and later polls return at once.
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

}  // namespace ombrix::cluster

// The built-in dialler: TCP over Boost.Asio. Every blocking step runs an asynchronous
// operation on the connection's own io_context for at most its time limit, which is how
// time-outs and cancellation reach operations that would otherwise block in the kernel.
#include <sys/sendfile.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "remote/ftp/net_conn.h"

namespace ombrix::remote::ftp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Outcome { kDone, kTimedOut, kCancelled };

// Runs `ctx` until the pending operation reported through `done` completed, the
// deadline passed or a stop was requested (which stops the context). On the last two
// `cancel` aborts the operation and its handler is run before returning, so no handler
// outlives the locals it refers to.
template <class Cancel>
Outcome RunOperation(asio::io_context& ctx, const bool& done, std::optional<Clock::time_point> deadline,
                     const std::stop_token& stop, Cancel cancel) {
  ctx.restart();
  // A stop requested before the restart has already stopped the context, and the
  // restart undid that: look at the token itself.
  if (!stop.stop_requested()) {
    if (deadline) {
      ctx.run_until(*deadline);
    } else {
      ctx.run();
    }
    if (done) return Outcome::kDone;
  }
  cancel();
  // A stop request that arrives while draining stops the context once more; the stop
  // callback fires only once, so a bounded number of rounds suffices.
  for (int round = 0; round < 3 && !done; ++round) {
    ctx.restart();
    ctx.run();
  }
  return stop.stop_requested() ? Outcome::kCancelled : Outcome::kTimedOut;
}

std::optional<Clock::time_point> DeadlineAfter(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  return Clock::now() + *limit;
}

class TcpConn final : public NetConn {
 public:
  TcpConn(std::unique_ptr<asio::io_context> ctx, tcp::socket socket,
          std::optional<std::chrono::milliseconds> io_timeout)
      : ctx_(std::move(ctx)), socket_(std::move(socket)), io_timeout_(io_timeout) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      asio::ip::address address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      remote_ = address.to_string();
      label_ = JoinHostPort(remote_, std::to_string(peer.port()));
    }
  }
  ~TcpConn() override { (void)Close(); }

  IoResult ReadSome(std::span<char> buffer) override {
    if (!socket_.is_open()) return {0, "read " + label_ + ": use of closed network connection"};
    bool done = false;
    boost::system::error_code error;
    std::size_t bytes = 0;
    socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              error = ec;
                              bytes = n;
                              done = true;
                            });
    if (!Run(done)) return {0, TimedOut("read")};
    if (error == asio::error::eof) return {0, {}};
    if (error) return {0, "read " + label_ + ": " + error.message()};
    return {bytes, {}};
  }

  IoStatus WriteAll(std::span<const char> data) override {
    if (!socket_.is_open()) return {"write " + label_ + ": use of closed network connection"};
    bool done = false;
    boost::system::error_code error;
    asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                      [&](const boost::system::error_code& ec, std::size_t) {
                        error = ec;
                        done = true;
                      });
    if (!Run(done)) return {TimedOut("write")};
    if (error) return {"write " + label_ + ": " + error.message()};
    return {};
  }

  std::optional<IoResult> SendFile(int fd, std::size_t max) override {
    if (!socket_.is_open()) return IoResult{0, "write " + label_ + ": use of closed network connection"};
    if (!socket_.native_non_blocking()) {  // a full socket must not block past the time-out
      boost::system::error_code mode_error;
      socket_.native_non_blocking(true, mode_error);
      if (mode_error) return std::nullopt;
    }
    for (;;) {
      ssize_t n = ::sendfile(socket_.native_handle(), fd, nullptr, max);
      if (n >= 0) return IoResult{static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      // A file system or file kind that cannot be sent from: the caller writes instead.
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return std::nullopt;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return IoResult{0, "write " + label_ + ": " + std::strerror(errno)};
      // The socket is non-blocking (asio made it so): wait until it takes more, within
      // the I/O time-out.
      bool done = false;
      boost::system::error_code error;
      socket_.async_wait(tcp::socket::wait_write, [&](const boost::system::error_code& ec) {
        error = ec;
        done = true;
      });
      if (!Run(done)) return IoResult{0, TimedOut("write")};
      if (error) return IoResult{0, "write " + label_ + ": " + error.message()};
    }
  }

  IoStatus CloseWrite() override {
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_send, ec);
    return {};
  }

  IoStatus Close() override {
    if (!socket_.is_open()) return {};
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) return {"close " + label_ + ": " + ec.message()};
    return {};
  }

  std::string RemoteAddress() const override { return remote_; }
  void SetIoTimeout(std::optional<std::chrono::milliseconds> limit) override { io_timeout_ = limit; }

 private:
  bool Run(const bool& done) {
    Outcome outcome = RunOperation(*ctx_, done, DeadlineAfter(io_timeout_), no_stop_, [this] {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
    return outcome == Outcome::kDone;
  }

  // After a time-out the stream is at an unknown point of the protocol: close it.
  std::string TimedOut(const char* op) {
    (void)Close();
    return std::string(op) + " " + label_ + ": i/o timeout";
  }

  std::unique_ptr<asio::io_context> ctx_;  // outlives the socket that uses it
  tcp::socket socket_;
  std::optional<std::chrono::milliseconds> io_timeout_;
  std::stop_token no_stop_;
  std::string remote_;
  std::string label_ = "tcp";
};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing_port = [&] { return Status("address " + std::string(address) + ": missing port in address"); };
  HostPort out;
  std::string_view rest;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Status("address " + std::string(address) + ": missing ']'");
    out.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return missing_port();
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing_port();
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return Status("address " + std::string(address) + ": too many colons in address");
    }
    out.host = std::string(address.substr(0, colon));
    rest = address.substr(colon);
  }
  out.port = std::string(rest.substr(1));
  if (out.port.empty()) return missing_port();
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::unique_ptr<NetConn>> DialTcp(const std::string& address, const TcpDialOptions& options) {
  auto fail = [&](const std::string& why) { return Status("dial tcp " + address + ": " + why); };
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts.ok()) return fail(parts.error());

  auto ctx = std::make_unique<asio::io_context>();
  tcp::resolver resolver(*ctx);
  tcp::socket socket(*ctx);
  std::optional<Clock::time_point> deadline = DeadlineAfter(options.connect_timeout);
  asio::io_context* raw_ctx = ctx.get();
  std::stop_callback on_stop(options.cancel, [raw_ctx] { raw_ctx->stop(); });
  auto interrupted = [&](Outcome outcome) {
    return fail(outcome == Outcome::kCancelled ? "operation was canceled" : "i/o timeout");
  };

  bool done = false;
  boost::system::error_code error;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(parts->host, parts->port,
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                           error = ec;
                           endpoints = std::move(results);
                           done = true;
                         });
  Outcome outcome = RunOperation(*ctx, done, deadline, options.cancel, [&] { resolver.cancel(); });
  if (outcome != Outcome::kDone) return interrupted(outcome);
  if (error) return fail(error.message());

  done = false;
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
    error = ec;
    done = true;
  });
  outcome = RunOperation(*ctx, done, deadline, options.cancel, [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  if (outcome != Outcome::kDone) return interrupted(outcome);
  if (error) return fail(error.message());
  return std::unique_ptr<NetConn>(
      std::make_unique<TcpConn>(std::move(ctx), std::move(socket), options.io_timeout));
}

}  // namespace ombrix::remote::ftp

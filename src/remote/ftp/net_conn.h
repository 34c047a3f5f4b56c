// The byte streams an FTP client talks over: the NetConn interface (a TCP connection, a
// TLS session over one, or whatever a caller's dial function returns), the built-in TCP
// dialler, and "host:port" address helpers.
//
// Time-outs: the dialler bounds name resolution plus connect by the connect time-out, and
// each later read or write by the I/O time-out; a connection whose read or write timed
// out is closed. Without a limit an operation waits as long as the peer does.
// Thread-safety: a connection is used by one thread at a time. Dialling can be cancelled
// from another thread through the stop token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "remote/ftp/ftp_status.h"
#include "remote/io/streams.h"

namespace ombrix::remote::ftp {

class NetConn {
 public:
  virtual ~NetConn() = default;
  // Waits for at least one byte and reads what there is, at most `buffer.size()` bytes.
  // 0 bytes means the peer ended the stream. REQUIRES: !buffer.empty()
  virtual IoResult ReadSome(std::span<char> buffer) = 0;
  // Sends all of `data` or fails.
  virtual IoStatus WriteAll(std::span<const char> data) = 0;
  // As ByteWriter::SendFile: up to `max` bytes of file `fd` straight from the file, or
  // nothing when this stream cannot (TLS).
  virtual std::optional<IoResult> SendFile(int /*fd*/, std::size_t /*max*/) { return std::nullopt; }
  // Ends the connection. Closing twice is harmless.
  virtual IoStatus Close() = 0;
  // Ends an upload: tells the peer that nothing more comes and closes. Streams that must
  // hear the peer out first (TLS) do so here.
  virtual IoStatus CloseAfterSending() { return Close(); }
  // Sends end-of-stream while reads go on (TCP half-close); a no-op where unsupported.
  virtual IoStatus CloseWrite() { return {}; }
  // The peer's IP address as text, or empty when unknown.
  virtual std::string RemoteAddress() const { return {}; }
  // Limit for each later read and write; nullopt waits without limit.
  virtual void SetIoTimeout(std::optional<std::chrono::milliseconds> /*limit*/) {}
};

struct TcpDialOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> io_timeout;
  std::stop_token cancel;  // a stop request abandons resolution and connect
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals), trying every address the
// name resolves to. Errors read "dial tcp ADDRESS: REASON".
Result<std::unique_ptr<NetConn>> DialTcp(const std::string& address, const TcpDialOptions& options);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port"; fails on a missing or empty port.
Result<HostPort> SplitHostPort(std::string_view address);

// The inverse: brackets a host that contains ":" (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ombrix::remote::ftp

// The FTP control connection: commands out as CRLF-ended lines, replies in, and the
// debug copy of both directions. The channel's stream can be swapped for a TLS stream
// over it (AUTH TLS).
// Thread-safety: used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remote/ftp/ftp_status.h"
#include "remote/ftp/net_conn.h"
#include "remote/ftp/reply.h"
#include "remote/io/streams.h"

namespace ombrix::remote::ftp {

class ControlChannel {
 public:
  // The longest reply line accepted.
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

  // `debug`, when set, receives every byte read and written, as it passes.
  ControlChannel(std::unique_ptr<NetConn> conn, std::shared_ptr<ByteWriter> debug);

  // Sends `line` followed by CRLF. A line that contains CR, LF or NUL is refused: it
  // would let an argument smuggle in a second command.
  Status Send(std::string_view line);
  Result<Reply> ReadReply();
  // Reads a reply and fails with ReplyError() unless it has code `expected`.
  Result<Reply> Expect(int expected);
  // Send() then ReadReply() / Expect().
  Result<Reply> Command(std::string_view line);
  Result<Reply> Command(int expected, std::string_view line);

  // Hands the stream over for wrapping (AUTH TLS). Fails if the server already sent
  // bytes that belong after the handshake.
  Result<std::unique_ptr<NetConn>> Release();
  // REQUIRES: the channel's stream was released.
  void Reset(std::unique_ptr<NetConn> conn);

  NetConn* conn() { return conn_.get(); }
  bool closed() const { return conn_ == nullptr; }
  // Closes the stream; later commands fail. Closing twice is harmless.
  Status Close();

 private:
  IoResult ReadForLines(std::span<char> buffer);

  std::unique_ptr<NetConn> conn_;
  std::shared_ptr<ByteWriter> debug_;
  LineReader lines_;
  ReplyAssembler assembler_;
};

}  // namespace ombrix::remote::ftp

/*
 * Runs the command-and-reply exchange over one stream: a command is checked, written with its line
 * ending, and answered by feeding lines to the assembler until a reply is whole. Reads reach the
 * stream through the line reader's callback, so both directions share conn_. A null conn_ marks
 * the channel closed, and Release leaves it that way until Reset supplies a new stream.
 */
#include "remote/ftp/control_channel.h"

#include <utility>

namespace ombrix::remote::ftp {
namespace {

const char kClosed[] = "use of closed control connection";

}  // namespace

// The callback goes through `this` to whatever conn_ holds at that moment, so the reader keeps
// working after Reset; the object must therefore stay at its address.
ControlChannel::ControlChannel(std::unique_ptr<NetConn> conn, std::shared_ptr<ByteWriter> debug)
    : conn_(std::move(conn)),
      debug_(std::move(debug)),
      lines_([this](std::span<char> buffer) { return ReadForLines(buffer); }, kMaxLine, "reply line") {}

IoResult ControlChannel::ReadForLines(std::span<char> buffer) {
  if (conn_ == nullptr) return {0, kClosed};
  IoResult r = conn_->ReadSome(buffer);
  // The debug copy is a diagnostic aid: its own failures do not fail the connection.
  if (r.ok() && r.bytes > 0 && debug_) (void)debug_->Write(buffer.first(r.bytes));
  return r;
}

Status ControlChannel::Send(std::string_view line) {
  if (conn_ == nullptr) return Status(kClosed);
  // The length is given because a plain C string would end at the NUL and leave it out of the set.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Status("command contains a line break or NUL character");
  }
  std::string wire(line);
  wire += "\r\n";
  if (debug_) (void)debug_->Write(wire);
  IoStatus s = conn_->WriteAll(wire);
  if (!s.ok()) return Status(s.error);
  return {};
}

Result<Reply> ControlChannel::ReadReply() {
  for (;;) {
    Result<std::optional<std::string>> line = lines_.ReadLine();
    if (!line.ok()) return line.status();
    if (!line->has_value()) return Status("control connection closed by server");
    Result<bool> complete = assembler_.Feed(**line);
    if (!complete.ok()) return complete.status();
    if (*complete) return assembler_.Take();
  }
}

Result<Reply> ControlChannel::Expect(int expected) {
  Result<Reply> reply = ReadReply();
  if (reply.ok() && reply->code != expected) return ReplyError(*reply);
  return reply;
}

Result<Reply> ControlChannel::Command(std::string_view line) {
  if (Status s = Send(line); !s.ok()) return s;
  return ReadReply();
}

Result<Reply> ControlChannel::Command(int expected, std::string_view line) {
  if (Status s = Send(line); !s.ok()) return s;
  return Expect(expected);
}

Result<std::unique_ptr<NetConn>> ControlChannel::Release() {
  if (conn_ == nullptr) return Status(kClosed);
  // Buffered bytes would stay in lines_ and be taken for part of a reply after Reset.
  if (lines_.Buffered() > 0) return Status("server sent data before the TLS handshake");
  return std::move(conn_);
}

void ControlChannel::Reset(std::unique_ptr<NetConn> conn) { conn_ = std::move(conn); }

Status ControlChannel::Close() {
  if (conn_ == nullptr) return {};
  IoStatus s = conn_->Close();
  // Dropped before the result is checked, so a failed close still leaves the channel closed.
  conn_.reset();
  if (!s.ok()) return Status(s.error);
  return {};
}

}  // namespace ombrix::remote::ftp

/*
 * Matches SFTP replies to requests over one byte stream. Send records the request's id in
 * outstanding_ and puts its bytes into outgoing_ or straight onto the transport. Await flushes,
 * then loops over ReadPacket until the wanted id turns up, parking other replies in early_.
 * ReadPacket cuts packets out of incoming_, where incoming_begin_ and incoming_end_ bound the
 * unused bytes. Failures while sending or reading go through Break, which fixes health_. Handshake
 * must come first, because the VERSION reply has no id to match.
 */
#include "remote/sftp/sftp_exchange.h"

#include <cstring>

namespace ombrix::remote::sftp {
namespace {

// Requests at least this large skip the gathering buffer.
constexpr std::size_t kDirectWrite = std::size_t{8} * 1024;
// Gathered requests are written once they reach this size.
constexpr std::size_t kGatherLimit = std::size_t{64} * 1024;
// libssh grows the channel's receive window to the size of the read it is asked for
// (and otherwise only to about 1.2 MB, which caps a download at that much per round
// trip). Asking for 8 MiB keeps the window above the 4 MiB of read requests in flight.
constexpr std::size_t kReadChunk = std::size_t{8} * 1024 * 1024;

std::uint32_t BigEndian32(const char* p) {
  std::uint32_t value = 0;
  // The cast to an unsigned byte prevents sign extension: where char is signed, 0x85 would
  // otherwise be or-ed in as 0xFFFFFF85. The bytes 00 00 01 05 give 261.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(p[i]);
  return value;
}

}  // namespace

SftpExchange::SftpExchange(std::unique_ptr<SftpTransport> transport)
    : transport_(std::move(transport)), incoming_(kReadChunk) {}

SftpExchange::~SftpExchange() { (void)Close(); }

// The first reason wins. Closing after a lost connection therefore still reports the lost
// connection, not the close.
Status SftpExchange::Break(Status why) {
  if (health_.ok()) health_ = std::move(why);
  return health_;
}

Status SftpExchange::Handshake() {
  auto init = PacketEncoder(fxp::kInit, std::nullopt).U32(kSftpVersion);
  std::vector<char> packet = std::move(init).Finish();
  auto written = transport_->WriteAll(packet);
  if (!written.ok()) return Break(Status(Errc::kConnection, "sftp: " + written.error));
  Result<Reply> reply = ReadPacket();
  if (!reply.ok()) return reply.status();
  if (reply->type != fxp::kVersion) {
    return Break(Status(Errc::kProtocol, "sftp: the server did not answer with its protocol version"));
  }
  PacketDecoder in(reply->body());
  server_version_ = in.U32();
  // A higher version is accepted; only a lower one or a body too short to hold the number is
  // refused.
  if (in.failed() || server_version_ < kSftpVersion) {
    return Break(Status(Errc::kProtocol, "sftp: the server speaks protocol version " +
                                             std::to_string(server_version_) + ", version 3 is needed"));
  }
  return Status();
}

Status SftpExchange::Send(std::span<const char> packet, std::uint32_t id) {
  if (!health_.ok()) return health_;
  // The id is registered before any byte leaves, because Await treats a reply whose id is not in
  // this set as a protocol error.
  outstanding_.insert(id);
  if (packet.size() >= kDirectWrite) {
    // Gathered requests go out first, so the server sees requests in the order they were sent.
    if (Status flushed = Flush(); !flushed.ok()) return flushed;
    auto written = transport_->WriteAll(packet);
    if (!written.ok()) return Break(Status(Errc::kConnection, "sftp: connection lost: " + written.error));
    return Status();
  }
  outgoing_.insert(outgoing_.end(), packet.begin(), packet.end());
  return outgoing_.size() >= kGatherLimit ? Flush() : Status();
}

Status SftpExchange::Flush() {
  if (outgoing_.empty()) return Status();
  auto written = transport_->WriteAll(outgoing_);
  // The buffer is emptied even when the write failed; the exchange is broken by then and the bytes
  // are not sent again.
  outgoing_.clear();
  if (!written.ok()) return Break(Status(Errc::kConnection, "sftp: connection lost: " + written.error));
  return Status();
}

Result<Reply> SftpExchange::Await(std::uint32_t id) {
  // Parked replies are looked up before health_ is checked, so a reply that arrived before the
  // connection broke still reaches its caller.
  if (auto early = early_.find(id); early != early_.end()) {
    Reply reply = std::move(early->second);
    early_.erase(early);
    outstanding_.erase(id);
    return reply;
  }
  if (!health_.ok()) return health_;
  if (Status flushed = Flush(); !flushed.ok()) return flushed;
  for (;;) {
    Result<Reply> reply = ReadPacket();
    if (!reply.ok()) return reply;
    std::uint32_t got = reply->id;
    if (got == id) {
      outstanding_.erase(id);
      return reply;
    }
    // Refuses an id that was never sent or was already handed out, and a second reply to an id
    // whose first one is still parked.
    if (!outstanding_.contains(got) || early_.contains(got)) {
      return Break(Status(Errc::kProtocol, "sftp: the server answered a request that was not sent"));
    }
    early_.emplace(got, std::move(reply).value());
  }
}

Result<Reply> SftpExchange::Call(PacketEncoder&& request, std::uint32_t id) {
  std::vector<char> packet = std::move(request).Finish();
  if (Status sent = Send(packet, id); !sent.ok()) return sent;
  return Await(id);
}

Result<Reply> SftpExchange::ReadPacket() {
  for (;;) {
    std::size_t available = incoming_end_ - incoming_begin_;
    std::size_t needed = 4;
    if (available >= 4) {
      std::uint32_t length = BigEndian32(incoming_.data() + incoming_begin_);
      if (length == 0 || length > kMaxPacketLength) {
        return Break(Status(Errc::kProtocol,
                            "sftp: the server sent a packet of invalid length " + std::to_string(length)));
      }
      // The length field does not count its own four bytes: a length of 9 needs 13 bytes in the
      // buffer.
      needed = 4 + std::size_t{length};
      if (available >= needed) {
        const char* start = incoming_.data() + incoming_begin_ + 4;
        Reply reply;
        reply.packet.assign(start, start + length);
        incoming_begin_ += needed;
        reply.type = static_cast<std::uint8_t>(reply.packet[0]);
        reply.body_offset = 1;
        if (reply.type != fxp::kVersion) {
          // One type byte and a four-byte id are the least a reply other than VERSION can hold.
          if (length < 5) return Break(Status(Errc::kProtocol, "sftp: the server sent a truncated reply"));
          reply.id = BigEndian32(reply.packet.data() + 1);
          reply.body_offset = 5;
        }
        return reply;
      }
    }
    // Keep the partial packet at the front and make room for the rest of it.
    if (incoming_begin_ > 0) {
      std::memmove(incoming_.data(), incoming_.data() + incoming_begin_, available);
      incoming_begin_ = 0;
      incoming_end_ = available;
    }
    // Since available is below needed, and needed now fits the buffer, the span passed to ReadSome
    // is never empty. Zero bytes read can therefore be taken as the end of the connection.
    if (incoming_.size() < needed) incoming_.resize(needed);
    IoResult got = transport_->ReadSome(std::span(incoming_).subspan(incoming_end_));
    if (!got.ok()) return Break(Status(Errc::kConnection, "sftp: connection lost: " + got.error));
    if (got.bytes == 0) return Break(Status(Errc::kConnection, "sftp: the server closed the connection"));
    incoming_end_ += got.bytes;
  }
}

Status SftpExchange::Close() {
  if (!transport_) return Status();
  auto closed = transport_->Close();
  transport_.reset();
  early_.clear();
  outstanding_.clear();
  (void)Break(Status(Errc::kClosed, "sftp: the session is closed"));
  if (!closed.ok()) return Status(Errc::kConnection, "sftp: " + closed.error);
  return Status();
}

Status CloseHandle(SftpExchange& exchange, const std::string& handle) {
  std::uint32_t id = exchange.NextId();
  Result<Reply> reply = exchange.Call(std::move(PacketEncoder(fxp::kClose, id).String(handle)), id);
  if (!reply.ok()) return reply.status();
  return ExpectOk(*reply, "close");
}

}  // namespace ombrix::remote::sftp

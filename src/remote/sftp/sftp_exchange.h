// The request/reply exchange under an SFTP session: numbers requests, sends them (small
// ones gathered into one write), reads reply packets off the transport and hands each
// to the caller that waits for its id. Replies that arrive before their caller asks are
// kept until asked for, so servers may answer in any order; only replies to requests
// still outstanding are kept, which bounds the memory by the requests in flight.
//
// After the transport fails or a reply breaks the protocol, the exchange is broken:
// every later call returns the same error at once, so nothing waits on a dead connection.
// Internal to the SFTP session and its file streams, which share one exchange.
// Thread-safety: used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "remote/sftp/sftp_status.h"
#include "remote/sftp/sftp_transport.h"
#include "remote/sftp/sftp_wire.h"

namespace ombrix::remote::sftp {

class SftpExchange {
 public:
  explicit SftpExchange(std::unique_ptr<SftpTransport> transport);
  ~SftpExchange();
  SftpExchange(const SftpExchange&) = delete;
  SftpExchange& operator=(const SftpExchange&) = delete;

  // Sends INIT and reads VERSION. REQUIRES: called once, first.
  Status Handshake();
  std::uint32_t server_version() const { return server_version_; }

  std::uint32_t NextId() { return next_id_++; }
  // Queues `packet` (a request carrying `id`); it goes out at the latest before the next
  // wait. Large packets are written at once.
  Status Send(std::span<const char> packet, std::uint32_t id);
  // The reply to request `id`, waiting for it if needed. REQUIRES: `id` was sent.
  Result<Reply> Await(std::uint32_t id);
  // Sends a request built by `request` (which must carry `id`) and waits for its reply.
  Result<Reply> Call(PacketEncoder&& request, std::uint32_t id);

  // Ends the transport; later calls fail with kClosed. Closing twice is harmless.
  Status Close();
  // Success while the exchange can still be used, else why it cannot.
  const Status& health() const { return health_; }

 private:
  Status Flush();
  Result<Reply> ReadPacket();
  Status Break(Status why);

  std::unique_ptr<SftpTransport> transport_;
  Status health_;
  std::uint32_t server_version_ = 0;
  std::uint32_t next_id_ = 1;
  std::vector<char> outgoing_;
  std::vector<char> incoming_;
  std::size_t incoming_begin_ = 0, incoming_end_ = 0;
  std::set<std::uint32_t> outstanding_;
  std::map<std::uint32_t, Reply> early_;  // replies that came before their caller asked
};

// Sends CLOSE for an open file or folder handle and waits for the server's status.
Status CloseHandle(SftpExchange& exchange, const std::string& handle);

}  // namespace ombrix::remote::sftp

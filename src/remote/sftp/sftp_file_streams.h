// Pipelined file streams over an SFTP session: a reader that keeps up to 64 READ requests
// of 32 KiB in flight and a writer that keeps up to 64 WRITE requests in flight. A single
// request per round trip would cap a transfer at 32 KiB per round-trip time; keeping
// many in flight keeps the connection busy instead.
//
// Memory is bounded by the requests in flight (about 2 MiB per stream), whatever the
// size of the file. Replies may come in any order and a server may answer a READ with
// fewer bytes than asked: the reader delivers bytes in file order either way and asks
// again for what is missing.
//
// Created by SftpSession::OpenRead and SftpSession::OpenWrite. Closing (also by the
// destructor) waits for every outstanding reply and then closes the server's handle.
// Thread-safety: used by one thread at a time, together with its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/io/streams.h"
#include "remote/sftp/sftp_status.h"
#include "remote/sftp/sftp_wire.h"

namespace ombrix::remote::sftp {

class SftpExchange;

inline constexpr std::size_t kTransferBlock = std::size_t{32} * 1024;
inline constexpr std::size_t kRequestsInFlight = 64;
// Downloads keep twice as many reads in flight: 4 MiB per round trip, so that a long
// round trip, not the request window, stays the limit (the channel's receive window
// grows with the reads the exchange asks for).
inline constexpr std::size_t kReadsInFlight = 128;

class SftpFileReader final : public ByteReader {
 public:
  SftpFileReader(std::shared_ptr<SftpExchange> exchange, std::string handle, FileAttributes attributes);
  ~SftpFileReader() override;
  SftpFileReader(const SftpFileReader&) = delete;
  SftpFileReader& operator=(const SftpFileReader&) = delete;

  // Reads the next bytes in file order; 0 bytes at the end of the file.
  IoResult Read(std::span<char> buffer) override;
  // The size the server gave when the file was opened, when it gave one.
  std::optional<std::int64_t> Length() const override;
  IoStatus Close() override;

  // The attributes of the open file (FSTAT), read when it was opened.
  const FileAttributes& attributes() const { return attributes_; }

 private:
  struct Chunk {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool ready = false;              // the reply arrived
    bool eof = false;                // the server said the file ends at `offset`
    Reply reply;                     // holds the data of a ready chunk
    std::size_t begin = 0, end = 0;  // the unread data within `reply.packet`
  };
  Status RequestMore();
  Status SendRead(Chunk& chunk);
  Status Receive(std::size_t index);
  IoResult Fail(const Status& status);

  std::shared_ptr<SftpExchange> exchange_;
  std::string handle_;
  FileAttributes attributes_;
  std::deque<Chunk> chunks_;  // in file order: outstanding, and received but not yet read
  std::uint64_t next_offset_ = 0;
  std::optional<std::uint64_t> expected_end_;  // where the file is believed to end
  bool end_seen_ = false;
  bool closed_ = false;
  std::string error_;
};

class SftpFileWriter final : public ByteWriter {
 public:
  SftpFileWriter(std::shared_ptr<SftpExchange> exchange, std::string handle);
  ~SftpFileWriter() override;
  SftpFileWriter(const SftpFileWriter&) = delete;
  SftpFileWriter& operator=(const SftpFileWriter&) = delete;

  // Sends `data` in 32 KiB WRITE requests. Fails with the first error the server
  // answered to an earlier request; later errors of requests still in flight surface
  // at a later Write or at Close.
  IoStatus Write(std::span<const char> data) override;
  // Sends what is left, waits for every reply and closes the handle. Reports the first
  // error of any WRITE, else that of the CLOSE.
  IoStatus Close() override;

 private:
  Status SendBlock();
  void AwaitOldest();

  std::shared_ptr<SftpExchange> exchange_;
  std::string handle_;
  std::vector<char> packet_;  // a WRITE request; the data is staged in place behind the header
  std::size_t header_size_ = 0;
  std::size_t staged_ = 0;
  std::uint64_t offset_ = 0;
  std::deque<std::uint32_t> in_flight_;
  Status first_error_;
  bool closed_ = false;
};

}  // namespace ombrix::remote::sftp

// SFTP version 3 packets (draft-ietf-secsh-filexfer-02): message numbers, the encoder
// that builds a request, the decoder that reads a reply, file attributes and the texts of
// status codes. Pure functions of bytes; nothing here touches a connection.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/sftp/sftp_status.h"

namespace ombrix::remote::sftp {

namespace fxp {
inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6,
                              kLstat = 7, kFstat = 8, kSetstat = 9, kOpendir = 11, kReaddir = 12,
                              kRemove = 13, kMkdir = 14, kRmdir = 15, kRealpath = 16, kStat = 17,
                              kRename = 18;
inline constexpr std::uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105;
}  // namespace fxp

// Open flags of SSH_FXP_OPEN.
namespace fxf {
inline constexpr std::uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreate = 0x08, kTruncate = 0x10,
                               kExclusive = 0x20;
}

// Status codes of SSH_FXP_STATUS.
namespace fx {
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4,
                               kBadMessage = 5, kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8;
}

// The protocol version this client speaks.
inline constexpr std::uint32_t kSftpVersion = 3;
// Largest packet accepted from a server. OpenSSH sends at most 256 KiB; the margin allows
// for servers with larger listing replies while keeping memory bounded.
inline constexpr std::uint32_t kMaxPacketLength = 4 * 1024 * 1024;

// What a server tells about a file; each part is present only when the server sent it.
struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;   // POSIX mode bits including the file type
  std::optional<std::uint32_t> atime, mtime;  // seconds since 1970-01-01 UTC

  bool IsDirectory() const;
  bool IsSymlink() const;
  // Everything that is neither a folder nor a symbolic link counts as a file.
  bool IsFile() const { return !IsDirectory() && !IsSymlink(); }
};

// One entry of a folder listing or a REALPATH answer.
struct DirEntry {
  std::string name;       // the bare name
  std::string long_name;  // the server's `ls -l` style line
  FileAttributes attrs;
};

// Builds one packet: length, type, then the fields in call order.
class PacketEncoder {
 public:
  // Starts a packet; `id` is written for every type except INIT.
  PacketEncoder(std::uint8_t type, std::optional<std::uint32_t> id);
  PacketEncoder& U32(std::uint32_t value);
  PacketEncoder& U64(std::uint64_t value);
  PacketEncoder& String(std::string_view value);
  PacketEncoder& Attrs(const FileAttributes& attrs);
  // The finished packet, its length field filled in.
  std::vector<char> Finish() &&;

 private:
  std::vector<char> bytes_;
};

// Reads the fields of a received packet's body in order. A read past the end sets the
// failed flag and yields zeros, so a caller checks once at the end.
class PacketDecoder {
 public:
  explicit PacketDecoder(std::span<const char> body) : body_(body) {}
  std::uint8_t U8();
  std::uint32_t U32();
  std::uint64_t U64();
  std::string String();
  // A string's bytes without copying; valid while the body lives.
  std::span<const char> StringView();
  FileAttributes Attrs();
  bool failed() const { return failed_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  bool Take(std::size_t n);
  std::span<const char> body_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// A reply: its type, request id and the body after the id.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<char> packet;  // the whole packet after the length field
  std::size_t body_offset = 0;
  std::span<const char> body() const { return std::span(packet).subspan(body_offset); }
};

// The status an SSH_FXP_STATUS body stands for: success for SSH_FX_OK, otherwise the
// error with the text a user reads. SSH_FX_NO_SUCH_FILE is always "file does not exist".
Status StatusFromBody(std::span<const char> body);
// The status of a reply that should have been SSH_FXP_STATUS OK, or a protocol error
// naming `what` when it is of another type.
Status ExpectOk(const Reply& reply, std::string_view what);
// The error for a reply of an unexpected type: a STATUS reply's own error, else a
// protocol error naming `what`.
Status UnexpectedReply(const Reply& reply, std::string_view what);

}  // namespace ombrix::remote::sftp

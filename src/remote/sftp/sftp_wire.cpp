/*
 * Translates between SFTP fields and bytes, with integers in big-endian order and strings led by a
 * 32-bit length. The encoder appends fields to a buffer whose first four bytes are reserved for
 * the packet length and patched at the end. The decoder walks a body with one position and a
 * failure flag that stays set, so its readers can be chained without a check between them. The
 * status functions run that decoder over a reply and turn it into the error a user reads.
 */
#include "remote/sftp/sftp_wire.h"

#include <cstring>

namespace ombrix::remote::sftp {
namespace {

constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrAcModTime = 0x8,
                        kAttrExtended = 0x80000000;
// The file type sits in the top bits of the POSIX mode: 0040755 masked with 0170000 leaves
// 0040000, a folder.
constexpr std::uint32_t kTypeMask = 0170000, kTypeDirectory = 0040000, kTypeSymlink = 0120000;

struct CodeInfo {
  Errc code;
  const char* name;
};

CodeInfo DescribeCode(std::uint32_t code) {
  switch (code) {
    case fx::kEof:
      return {Errc::kEof, "SSH_FX_EOF"};
    case fx::kNoSuchFile:
      return {Errc::kNoSuchFile, "SSH_FX_NO_SUCH_FILE"};
    case fx::kPermissionDenied:
      return {Errc::kPermissionDenied, "SSH_FX_PERMISSION_DENIED"};
    case fx::kFailure:
      return {Errc::kFailure, "SSH_FX_FAILURE"};
    case fx::kBadMessage:
      return {Errc::kBadMessage, "SSH_FX_BAD_MESSAGE"};
    case fx::kNoConnection:
      return {Errc::kConnection, "SSH_FX_NO_CONNECTION"};
    case fx::kConnectionLost:
      return {Errc::kConnection, "SSH_FX_CONNECTION_LOST"};
    case fx::kOpUnsupported:
      return {Errc::kOpUnsupported, "SSH_FX_OP_UNSUPPORTED"};
    // A null name tells StatusFromBody to print the number instead.
    default:
      return {Errc::kOtherStatus, nullptr};
  }
}

}  // namespace

// Without permissions the type is unknown and the answer is false, so such an entry counts as a
// file.
bool FileAttributes::IsDirectory() const {
  return permissions && (*permissions & kTypeMask) == kTypeDirectory;
}

bool FileAttributes::IsSymlink() const { return permissions && (*permissions & kTypeMask) == kTypeSymlink; }

PacketEncoder::PacketEncoder(std::uint8_t type, std::optional<std::uint32_t> id) {
  bytes_.reserve(64);
  U32(0);  // length, filled in by Finish
  bytes_.push_back(static_cast<char>(type));
  if (id) U32(*id);
}

// The most significant byte goes first: 0x01020304 is stored as 01 02 03 04.
PacketEncoder& PacketEncoder::U32(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
  return *this;
}

PacketEncoder& PacketEncoder::U64(std::uint64_t value) {
  U32(static_cast<std::uint32_t>(value >> 32));
  return U32(static_cast<std::uint32_t>(value));
}

PacketEncoder& PacketEncoder::String(std::string_view value) {
  U32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

// The flag word announces which fields follow, and the fields must come in the order
// PacketDecoder::Attrs reads them. One flag covers a pair, so a uid without a gid, or an atime
// without an mtime, is left out.
PacketEncoder& PacketEncoder::Attrs(const FileAttributes& attrs) {
  std::uint32_t flags = 0;
  if (attrs.size) flags |= kAttrSize;
  if (attrs.uid && attrs.gid) flags |= kAttrUidGid;
  if (attrs.permissions) flags |= kAttrPermissions;
  if (attrs.atime && attrs.mtime) flags |= kAttrAcModTime;
  U32(flags);
  if (flags & kAttrSize) U64(*attrs.size);
  if (flags & kAttrUidGid) U32(*attrs.uid).U32(*attrs.gid);
  if (flags & kAttrPermissions) U32(*attrs.permissions);
  if (flags & kAttrAcModTime) U32(*attrs.atime).U32(*attrs.mtime);
  return *this;
}

// The length does not count its own four bytes: a type byte and one U32 without an id make 9 bytes
// in the buffer and a length of 5. The buffer is moved out, so the encoder is spent afterwards.
std::vector<char> PacketEncoder::Finish() && {
  auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return std::move(bytes_);
}

bool PacketDecoder::Take(std::size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n might for a huge
  // length.
  if (failed_ || body_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

std::uint8_t PacketDecoder::U8() {
  if (!Take(1)) return 0;
  return static_cast<std::uint8_t>(body_[pos_++]);
}

std::uint32_t PacketDecoder::U32() {
  if (!Take(4)) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(body_[pos_++]);
  return value;
}

std::uint64_t PacketDecoder::U64() {
  std::uint64_t high = U32();
  return (high << 32) | U32();
}

std::span<const char> PacketDecoder::StringView() {
  std::uint32_t length = U32();
  // The length comes from the server and is checked against the bytes present before a view is
  // made, so an oversized one fails without allocating anything.
  if (!Take(length)) return {};
  auto view = body_.subspan(pos_, length);
  pos_ += length;
  return view;
}

std::string PacketDecoder::String() {
  auto view = StringView();
  return std::string(view.begin(), view.end());
}

FileAttributes PacketDecoder::Attrs() {
  FileAttributes attrs;
  std::uint32_t flags = U32();
  if (flags & kAttrSize) attrs.size = U64();
  if (flags & kAttrUidGid) {
    attrs.uid = U32();
    attrs.gid = U32();
  }
  if (flags & kAttrPermissions) attrs.permissions = U32();
  if (flags & kAttrAcModTime) {
    attrs.atime = U32();
    attrs.mtime = U32();
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = U32();
    // Stopping on failure matters because the count is the server's: a claim of four billion
    // extensions in a short packet ends at the first missing string. The strings must still be
    // read, as the next field starts after them.
    for (std::uint32_t i = 0; i < count && !failed_; ++i) {
      StringView();  // extension name and value are not used
      StringView();
    }
  }
  return attrs;
}

Status StatusFromBody(std::span<const char> body) {
  PacketDecoder in(body);
  std::uint32_t code = in.U32();
  if (in.failed()) return Status(Errc::kProtocol, "sftp: malformed status reply from the server");
  // Version 3 servers may leave out the message and language tag.
  std::string message = in.String();
  // The decoder's failed flag is not checked again after the message, so a bare code is enough for
  // success or for an error.
  if (code == fx::kOk) return Status();
  if (code == fx::kNoSuchFile) return Status(Errc::kNoSuchFile, "file does not exist");
  if (code == fx::kPermissionDenied) return Status(Errc::kPermissionDenied, "permission denied");
  CodeInfo info = DescribeCode(code);
  // Code 4 with the message "Failure" reads: sftp: "Failure" (SSH_FX_FAILURE). An unnamed code 9
  // without a message reads: sftp: "unknown status" (status code 9).
  std::string name = info.name ? info.name : "status code " + std::to_string(code);
  if (message.empty()) message = info.name ? info.name : "unknown status";
  return Status(info.code, "sftp: \"" + message + "\" (" + name + ")");
}

Status UnexpectedReply(const Reply& reply, std::string_view what) {
  if (reply.type == fxp::kStatus) {
    Status status = StatusFromBody(reply.body());
    // A STATUS of OK is no answer where a handle or data was wanted, so it falls through to the
    // protocol error.
    if (!status.ok()) return status;
  }
  return Status(Errc::kProtocol,
                "sftp: unexpected reply of type " + std::to_string(reply.type) + " to " + std::string(what));
}

Status ExpectOk(const Reply& reply, std::string_view what) {
  if (reply.type == fxp::kStatus) return StatusFromBody(reply.body());
  return UnexpectedReply(reply, what);
}

}  // namespace ombrix::remote::sftp

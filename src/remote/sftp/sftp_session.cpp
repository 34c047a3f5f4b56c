/*
 * Implements the SFTP operations as blocking calls on a shared SftpExchange. Each one takes a
 * fresh id, encodes it into a request, waits for the reply and checks the reply's type before
 * decoding its body. Start must complete the handshake before a session exists. Opened files
 * become streams that share the exchange and own their server handle, while ListDir opens and
 * closes its handle within the call.
 */
#include "remote/sftp/sftp_session.h"

#include <limits>

#include "remote/bounds.h"
#include "remote/sftp/sftp_exchange.h"

namespace ombrix::remote::sftp {
namespace {

Result<std::string> HandleFrom(const Reply& reply, std::string_view what) {
  if (reply.type != fxp::kHandle) return UnexpectedReply(reply, what);
  PacketDecoder in(reply.body());
  std::string handle = in.String();
  if (in.failed())
    return Status(Errc::kProtocol, "sftp: malformed handle in the reply to " + std::string(what));
  return handle;
}

// The entries of a NAME reply, appended to `entries`.
Status AppendNames(const Reply& reply, std::vector<DirEntry>& entries, std::string_view what) {
  if (reply.type != fxp::kName) return UnexpectedReply(reply, what);
  PacketDecoder in(reply.body());
  std::uint32_t count = in.U32();
  // The count comes from the server, so the loop also stops at the first failed decode; a huge
  // count in a short packet ends as soon as the data runs out.
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    DirEntry entry;
    entry.name = in.String();
    entry.long_name = in.String();
    entry.attrs = in.Attrs();
    // The entry that failed to decode is appended too, so callers must not use the list when an
    // error is returned.
    entries.push_back(std::move(entry));
  }
  if (in.failed())
    return Status(Errc::kProtocol, "sftp: malformed name list in the reply to " + std::string(what));
  return Status();
}

// The protocol carries times as unsigned 32-bit seconds, 0 to 4294967295. Without this check a
// cast would turn -1 into 4294967295, a date in 2106.
bool FitsProtocolTime(std::int64_t seconds) {
  return seconds >= 0 && seconds <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Result<std::unique_ptr<SftpSession>> SftpSession::Start(std::unique_ptr<SftpTransport> transport) {
  auto exchange = std::make_shared<SftpExchange>(std::move(transport));
  // On failure the exchange is dropped here, and its destructor closes the transport.
  if (Status started = exchange->Handshake(); !started.ok()) return started;
  return std::unique_ptr<SftpSession>(new SftpSession(std::move(exchange)));
}

SftpSession::SftpSession(std::shared_ptr<SftpExchange> exchange) : exchange_(std::move(exchange)) {}

// Streams may outlive the session: they hold the exchange by shared pointer, so their later
// requests get an error from the closed exchange instead of reaching a destroyed object.
SftpSession::~SftpSession() { (void)Close(); }

std::uint32_t SftpSession::server_version() const { return exchange_->server_version(); }

Result<Reply> SftpSession::Call(std::uint8_t type, std::string_view path) {
  std::uint32_t id = exchange_->NextId();
  // The exchange matches replies by the id passed separately, so it must be the same id the
  // encoder wrote into the packet.
  return exchange_->Call(std::move(PacketEncoder(type, id).String(path)), id);
}

Result<FileAttributes> SftpSession::AttrsCall(std::uint8_t type, std::string_view path) {
  Result<Reply> reply = Call(type, path);
  if (!reply.ok()) return reply.status();
  if (reply->type != fxp::kAttrs) return UnexpectedReply(*reply, "stat");
  PacketDecoder in(reply->body());
  FileAttributes attrs = in.Attrs();
  if (in.failed()) return Status(Errc::kProtocol, "sftp: malformed attributes in the server's reply");
  return attrs;
}

Status SftpSession::StatusCall(std::uint8_t type, std::string_view path) {
  Result<Reply> reply = Call(type, path);
  if (!reply.ok()) return reply.status();
  return ExpectOk(*reply, "the request");
}

Result<FileAttributes> SftpSession::Stat(std::string_view path) { return AttrsCall(fxp::kStat, path); }

Result<FileAttributes> SftpSession::Lstat(std::string_view path) { return AttrsCall(fxp::kLstat, path); }

Status SftpSession::RemoveDir(std::string_view path) { return StatusCall(fxp::kRmdir, path); }

Status SftpSession::Remove(std::string_view path) { return StatusCall(fxp::kRemove, path); }

Status SftpSession::MakeDir(std::string_view path) {
  std::uint32_t id = exchange_->NextId();
  // The empty attributes ask for no particular permissions and leave the choice to the server.
  Result<Reply> reply = exchange_->Call(std::move(PacketEncoder(fxp::kMkdir, id).String(path).Attrs({})), id);
  if (!reply.ok()) return reply.status();
  return ExpectOk(*reply, "mkdir");
}

Status SftpSession::Rename(std::string_view from, std::string_view to) {
  std::uint32_t id = exchange_->NextId();
  Result<Reply> reply =
      exchange_->Call(std::move(PacketEncoder(fxp::kRename, id).String(from).String(to)), id);
  if (!reply.ok()) return reply.status();
  return ExpectOk(*reply, "rename");
}

Status SftpSession::SetTimes(std::string_view path, std::int64_t atime, std::int64_t mtime) {
  if (!FitsProtocolTime(atime) || !FitsProtocolTime(mtime)) {
    return Status(Errc::kInvalidArgument, "sftp: file times before 1970 or after 2106 cannot be set");
  }
  // Only the two times are filled in, so the request does not ask for a change of size.
  FileAttributes attrs;
  attrs.atime = static_cast<std::uint32_t>(atime);
  attrs.mtime = static_cast<std::uint32_t>(mtime);
  std::uint32_t id = exchange_->NextId();
  Result<Reply> reply =
      exchange_->Call(std::move(PacketEncoder(fxp::kSetstat, id).String(path).Attrs(attrs)), id);
  if (!reply.ok()) return reply.status();
  return ExpectOk(*reply, "setstat");
}

Result<std::string> SftpSession::RealPath(std::string_view path) {
  Result<Reply> reply = Call(fxp::kRealpath, path);
  if (!reply.ok()) return reply.status();
  std::vector<DirEntry> names;
  if (Status read = AppendNames(*reply, names, "realpath"); !read.ok()) return read;
  // Zero names or several are both refused, so front() below has exactly one entry to return.
  if (names.size() != 1)
    return Status(Errc::kProtocol, "sftp: the server answered realpath with no single name");
  return names.front().name;
}

Result<std::string> SftpSession::OpenHandle(std::uint8_t type, std::string_view path, std::uint32_t flags) {
  std::uint32_t id = exchange_->NextId();
  PacketEncoder request(type, id);
  request.String(path);
  // Only OPEN carries flags and attributes after the path; for OPENDIR the flags argument is
  // ignored.
  if (type == fxp::kOpen) request.U32(flags).Attrs({});
  Result<Reply> reply = exchange_->Call(std::move(request), id);
  if (!reply.ok()) return reply.status();
  return HandleFrom(*reply, type == fxp::kOpen ? "open" : "opendir");
}

// Repeats READDIR on one handle until the server answers with an end-of-file status. Errors leave
// the loop through break rather than return, so the handle is closed on each path after a
// successful open.
Result<std::vector<DirEntry>> SftpSession::ListDir(std::string_view path) {
  Result<std::string> handle = OpenHandle(fxp::kOpendir, path, 0);
  if (!handle.ok()) return handle.status();
  std::vector<DirEntry> entries;
  Status listed;
  for (;;) {
    std::uint32_t id = exchange_->NextId();
    Result<Reply> reply = exchange_->Call(std::move(PacketEncoder(fxp::kReaddir, id).String(*handle)), id);
    if (!reply.ok()) {
      listed = reply.status();
      break;
    }
    if (reply->type == fxp::kStatus) {
      Status status = StatusFromBody(reply->body());
      // End of file is the normal way out and leaves listed as success. An OK status is an error
      // here, because a READDIR reply must bring names or say why there are none.
      if (status.code() != Errc::kEof) listed = status.ok() ? UnexpectedReply(*reply, "readdir") : status;
      break;
    }
    if (listed = AppendNames(*reply, entries, "readdir"); !listed.ok()) break;
    // A server that never ends the listing must not exhaust memory.
    if (entries.size() > kMaxListingEntries + 2) {  // "." and ".." are not entries
      // The limit is tested after each reply has been appended, so the list can pass it by at most
      // the names of one reply.
      listed = Status(Errc::kFailure, ListingBoundError(std::string(path)));
      break;
    }
  }
  Status closed = CloseHandle(*exchange_, *handle);
  // A listing error takes precedence over a close error, since it came first and explains the
  // failure better. Partial entries are not returned in either case.
  if (!listed.ok()) return listed;
  if (!closed.ok()) return closed;
  std::erase_if(entries, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
  return entries;
}

// Asks for the attributes through the open handle, not the path, so they describe the file that
// will be read even if the path is replaced meanwhile.
Result<std::unique_ptr<SftpFileReader>> SftpSession::OpenRead(std::string_view path) {
  Result<std::string> handle = OpenHandle(fxp::kOpen, path, fxf::kRead);
  if (!handle.ok()) return handle.status();
  std::uint32_t id = exchange_->NextId();
  Result<Reply> reply = exchange_->Call(std::move(PacketEncoder(fxp::kFstat, id).String(*handle)), id);
  Status stat = reply.ok() ? Status() : reply.status();
  FileAttributes attrs;
  // The reply may be dereferenced only while stat is still success, which is why each step tests
  // it first.
  if (stat.ok() && reply->type != fxp::kAttrs) stat = UnexpectedReply(*reply, "fstat");
  if (stat.ok()) {
    PacketDecoder in(reply->body());
    attrs = in.Attrs();
    if (in.failed()) stat = Status(Errc::kProtocol, "sftp: malformed attributes in the reply to fstat");
  }
  if (!stat.ok()) {
    (void)CloseHandle(*exchange_, *handle);
    // The FSTAT error is what the caller sees; the outcome of closing the handle is dropped.
    return stat;
  }
  // From here the reader owns the handle and closes it in its Close or destructor.
  return std::make_unique<SftpFileReader>(exchange_, std::move(handle).value(), attrs);
}

Result<std::unique_ptr<SftpFileWriter>> SftpSession::OpenWrite(std::string_view path) {
  // Truncation happens at the open, so an existing file loses its content even if nothing is
  // written afterwards.
  Result<std::string> handle = OpenHandle(fxp::kOpen, path, fxf::kWrite | fxf::kCreate | fxf::kTruncate);
  if (!handle.ok()) return handle.status();
  return std::make_unique<SftpFileWriter>(exchange_, std::move(handle).value());
}

// Closing again returns success, because the exchange has let go of its transport by then.
Status SftpSession::Close() { return exchange_->Close(); }

}  // namespace ombrix::remote::sftp

#include "remote/sftp/sftp_file_streams.h"

#include <algorithm>
#include <cstring>

#include "remote/sftp/sftp_exchange.h"

namespace ombrix::remote::sftp {
namespace {

void PutU32(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

void PutU64(char* at, std::uint64_t value) {
  PutU32(at, static_cast<std::uint32_t>(value >> 32));
  PutU32(at + 4, static_cast<std::uint32_t>(value));
}

const char kClosedText[] = "sftp: the file is closed";

}  // namespace

// ---- reader ----

SftpFileReader::SftpFileReader(std::shared_ptr<SftpExchange> exchange, std::string handle,
                               FileAttributes attributes)
    : exchange_(std::move(exchange)), handle_(std::move(handle)), attributes_(attributes) {
  expected_end_ = attributes_.size;
}

SftpFileReader::~SftpFileReader() { (void)Close(); }

std::optional<std::int64_t> SftpFileReader::Length() const {
  if (!attributes_.size) return std::nullopt;
  return static_cast<std::int64_t>(*attributes_.size);
}

IoResult SftpFileReader::Fail(const Status& status) {
  if (error_.empty()) error_ = status.message();
  return {0, error_};
}

Status SftpFileReader::SendRead(Chunk& chunk) {
  chunk.id = exchange_->NextId();
  std::vector<char> bytes =
      std::move(PacketEncoder(fxp::kRead, chunk.id).String(handle_).U64(chunk.offset).U32(chunk.length))
          .Finish();
  return exchange_->Send(bytes, chunk.id);
}

// Keeps the pipeline full. With a known size it asks for at most one block past the
// expected end (to learn that the file ends there), so a small file costs few requests;
// a file that turns out longer moves the expected end along as data arrives.
Status SftpFileReader::RequestMore() {
  while (!end_seen_ && chunks_.size() < kReadsInFlight &&
         (!expected_end_ || next_offset_ <= *expected_end_ || chunks_.empty())) {
    Chunk& chunk = chunks_.emplace_back();
    chunk.offset = next_offset_;
    chunk.length = kTransferBlock;
    next_offset_ += kTransferBlock;
    if (Status sent = SendRead(chunk); !sent.ok()) return sent;
  }
  return Status();
}

// Takes the reply for chunks_[index]. A short answer shrinks the chunk and asks for the
// missing rest as a new chunk right behind it, so bytes are still delivered in order.
Status SftpFileReader::Receive(std::size_t index) {
  Result<Reply> reply = exchange_->Await(chunks_[index].id);
  if (!reply.ok()) return reply.status();
  Chunk& chunk = chunks_[index];
  if (reply->type == fxp::kStatus) {
    Status status = StatusFromBody(reply->body());
    if (status.ok()) return Status(Errc::kProtocol, "sftp: the server answered a read without data");
    if (status.code() != Errc::kEof) return status;
    chunk.ready = chunk.eof = true;
    end_seen_ = true;
    return Status();
  }
  if (reply->type != fxp::kData) return UnexpectedReply(*reply, "read");
  PacketDecoder in(reply->body());
  std::span<const char> data = in.StringView();
  if (in.failed() || data.size() > chunk.length) {
    return Status(Errc::kProtocol, "sftp: the server answered a read with a malformed data reply");
  }
  chunk.ready = true;
  if (data.empty()) {  // no progress is possible; treat it as the end rather than ask forever
    chunk.eof = end_seen_ = true;
    return Status();
  }
  chunk.begin = static_cast<std::size_t>(data.data() - reply->packet.data());
  chunk.end = chunk.begin + data.size();
  chunk.reply = std::move(reply).value();
  std::uint64_t got_end = chunk.offset + data.size();
  if (expected_end_ && got_end > *expected_end_) expected_end_ = got_end;
  if (data.size() == chunk.length) return Status();
  Chunk rest;
  rest.offset = got_end;
  rest.length = chunk.length - static_cast<std::uint32_t>(data.size());
  chunk.length = static_cast<std::uint32_t>(data.size());
  auto inserted = chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(rest));
  return SendRead(*inserted);
}

IoResult SftpFileReader::Read(std::span<char> buffer) {
  if (closed_) return {0, kClosedText};
  if (!error_.empty()) return {0, error_};
  if (buffer.empty()) return {};
  for (;;) {
    if (Status more = RequestMore(); !more.ok()) return Fail(more);
    if (chunks_.empty()) return {};
    Chunk& front = chunks_.front();
    if (!front.ready) {
      if (Status got = Receive(0); !got.ok()) return Fail(got);
      continue;
    }
    if (front.eof) return {};  // the chunk stays, so later reads also see the end
    std::size_t n = std::min(buffer.size(), front.end - front.begin);
    std::memcpy(buffer.data(), front.reply.packet.data() + front.begin, n);
    front.begin += n;
    if (front.begin == front.end) chunks_.pop_front();
    return {n};
  }
}

IoStatus SftpFileReader::Close() {
  if (closed_) return {};
  closed_ = true;
  // Every outstanding reply is collected first, so none is left for the session to
  // trip over later; replies past the end of the file are expected and dropped.
  for (std::size_t i = 0; i < chunks_.size() && exchange_->health().ok(); ++i) {
    if (!chunks_[i].ready) (void)exchange_->Await(chunks_[i].id);
  }
  chunks_.clear();
  Status closed = CloseHandle(*exchange_, handle_);
  if (!closed.ok()) return {closed.message()};
  return {};
}

// ---- writer ----

SftpFileWriter::SftpFileWriter(std::shared_ptr<SftpExchange> exchange, std::string handle)
    : exchange_(std::move(exchange)), handle_(std::move(handle)) {
  // The header of every WRITE: length, type, id, handle, offset, data length.
  std::vector<char> header = std::move(PacketEncoder(fxp::kWrite, 0).String(handle_).U64(0).U32(0)).Finish();
  header_size_ = header.size();
  packet_.resize(header_size_ + kTransferBlock);
  std::copy(header.begin(), header.end(), packet_.begin());
}

SftpFileWriter::~SftpFileWriter() { (void)Close(); }

void SftpFileWriter::AwaitOldest() {
  std::uint32_t id = in_flight_.front();
  in_flight_.pop_front();
  Result<Reply> reply = exchange_->Await(id);
  Status status = reply.ok() ? ExpectOk(*reply, "write") : reply.status();
  if (!status.ok() && first_error_.ok()) first_error_ = status;
}

Status SftpFileWriter::SendBlock() {
  while (in_flight_.size() >= kRequestsInFlight) AwaitOldest();
  if (!first_error_.ok()) return first_error_;
  std::uint32_t id = exchange_->NextId();
  char* header = packet_.data();
  PutU32(header, static_cast<std::uint32_t>(header_size_ - 4 + staged_));
  PutU32(header + 5, id);
  PutU64(header + header_size_ - 12, offset_);
  PutU32(header + header_size_ - 4, static_cast<std::uint32_t>(staged_));
  Status sent = exchange_->Send(std::span(packet_.data(), header_size_ + staged_), id);
  if (!sent.ok()) {
    if (first_error_.ok()) first_error_ = sent;
    return first_error_;
  }
  in_flight_.push_back(id);
  offset_ += staged_;
  staged_ = 0;
  return Status();
}

IoStatus SftpFileWriter::Write(std::span<const char> data) {
  if (closed_) return {kClosedText};
  if (!first_error_.ok()) return {first_error_.message()};
  while (!data.empty()) {
    std::size_t n = std::min(kTransferBlock - staged_, data.size());
    std::memcpy(packet_.data() + header_size_ + staged_, data.data(), n);
    staged_ += n;
    data = data.subspan(n);
    if (staged_ == kTransferBlock) {
      if (Status sent = SendBlock(); !sent.ok()) return {sent.message()};
    }
  }
  return {};
}

IoStatus SftpFileWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (staged_ > 0 && first_error_.ok()) (void)SendBlock();
  while (!in_flight_.empty()) AwaitOldest();
  Status closed = CloseHandle(*exchange_, handle_);
  if (!first_error_.ok()) return {first_error_.message()};
  if (!closed.ok()) return {closed.message()};
  return {};
}

}  // namespace ombrix::remote::sftp

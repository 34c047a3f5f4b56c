// Data connections and everything that runs over one: passive-mode negotiation, the data
// command sequence (PRET, connect, REST, command, preliminary reply), retrievals,
// uploads and listings.
#include <utility>

#include "remote/bounds.h"
#include "remote/ftp/passive.h"
#include "remote/ftp/server_conn.h"

namespace ombrix::remote::ftp {
namespace {

// Listing lines longer than this fail the listing.
constexpr std::size_t kMaxListingLine = std::size_t{64} * 1024;

bool ResumedTls(NetConn* data) {
  auto* tls = dynamic_cast<TlsConn*>(data);
  return tls != nullptr && tls->SessionReused();
}

}  // namespace

// ---- passive mode and the data command ------------------------------------------------

Result<HostPort> ServerConn::PassiveAddress() {
  if (!options_.disable_epsv && !skip_epsv_) {
    Result<Reply> epsv = control_.Command(229, "EPSV");
    if (epsv.ok()) {
      Result<int> port = ParseEpsvReply(epsv->text);
      if (port.ok()) return HostPort{host_, std::to_string(*port)};
    }
    // Whatever went wrong, this server gets PASV from now on.
    skip_epsv_ = true;
  }
  Result<Reply> pasv = control_.Command(227, "PASV");
  if (!pasv.ok()) return pasv.status();
  Result<HostPort> where = ParsePasvReply(pasv->text);
  // The address in the reply is the server's to choose: a hostile server could aim the
  // data connection at any host this machine reaches. Unless told to trust it, only its
  // port is used, on the host the control connection already talks to.
  if (where.ok() && !options_.trust_pasv_address) where->host = host_;
  return where;
}

Result<std::unique_ptr<NetConn>> ServerConn::OpenDataConn() {
  Result<HostPort> where = PassiveAddress();
  if (!where.ok()) return where.status();
  std::string address = JoinHostPort(where->host, where->port);
  Result<std::unique_ptr<NetConn>> conn =
      options_.dial ? options_.dial(address)
                    : DialTcp(address, {options_.connect_timeout, options_.io_timeout, {}});
  if (!conn.ok()) return conn.status();
  if (*conn == nullptr) return Status("dial " + address + ": no connection");
  if (!tls_) return conn;
  // The TLS handshake waits for the first read or write, after the server accepted the
  // command: some servers start TLS on the data connection only then.
  std::unique_ptr<TlsConn> secured = tls_->WrapData(std::move(*conn));
  if (!secured) return Status("tls: cannot create a TLS session");
  if (options_.io_timeout) secured->SetIoTimeout(options_.io_timeout);
  return std::unique_ptr<NetConn>(std::move(secured));
}

Result<std::unique_ptr<NetConn>> ServerConn::DataCommand(const std::string& command, std::uint64_t offset) {
  if (Status s = Ready(); !s.ok()) return s;
  if (pret_) {
    // Only a failed connection counts: servers that do not need PRET may refuse it.
    if (Result<Reply> r = control_.Command("PRET " + command); !r.ok()) return r.status();
  }
  Result<std::unique_ptr<NetConn>> data = OpenDataConn();
  if (!data.ok()) return data.status();
  auto fail = [&data](Status error) {
    (void)(*data)->Close();
    return error;
  };
  if (offset > 0) {
    if (Result<Reply> rest = control_.Command(350, "REST " + std::to_string(offset)); !rest.ok()) {
      return fail(rest.status());
    }
  }
  Result<Reply> reply = control_.Command(command);
  if (!reply.ok()) return fail(reply.status());
  if (reply->code != 125 && reply->code != 150) return fail(ReplyError(*reply));
  transfer_open_ = true;
  return data;
}

Status ServerConn::EndTransfer() {
  transfer_open_ = false;
  return control_.Expect(226).status();
}

// ---- retrievals -----------------------------------------------------------------------

Result<std::unique_ptr<Response>> ServerConn::RetrFrom(const std::string& path, std::uint64_t offset) {
  Result<std::unique_ptr<NetConn>> data = DataCommand("RETR " + path, offset);
  if (!data.ok()) return data.status();
  return std::unique_ptr<Response>(new Response(this, std::move(*data)));
}

Response::~Response() { (void)Finish(); }

IoResult Response::Read(std::span<char> buffer) {
  if (closed_) return {0, "read from a closed FTP response"};
  if (buffer.empty()) return {0, {}};
  return data_->ReadSome(buffer);
}

Status Response::Finish() {
  if (closed_) return {};
  closed_ = true;
  IoStatus closed = data_->Close();
  conn_->last_data_resumed_ = ResumedTls(data_.get());
  Status reply = conn_->EndTransfer();
  if (!reply.ok()) return reply;
  if (!closed.ok()) return Status(closed.error);
  return {};
}

// ---- uploads --------------------------------------------------------------------------

Result<std::unique_ptr<Upload>> ServerConn::OpenUpload(const std::string& command, std::uint64_t offset) {
  Result<std::unique_ptr<NetConn>> data = DataCommand(command, offset);
  if (!data.ok()) return data.status();
  return std::unique_ptr<Upload>(new Upload(this, std::move(*data)));
}

Result<std::unique_ptr<Upload>> ServerConn::OpenStor(const std::string& path, std::uint64_t offset) {
  return OpenUpload("STOR " + path, offset);
}

Result<std::unique_ptr<Upload>> ServerConn::OpenAppend(const std::string& path) {
  return OpenUpload("APPE " + path, 0);
}

Status ServerConn::CopyTo(Result<std::unique_ptr<Upload>> upload, ByteReader& source,
                          const InterruptCheck& interrupted) {
  if (!upload.ok()) return upload.status();
  CopyResult copied = Copy(**upload, source, interrupted);
  Status finished = (*upload)->Finish();
  if (!finished.ok()) return finished;
  if (!copied.ok()) return Status(copied.error);
  return {};
}

Status ServerConn::StorFrom(const std::string& path, ByteReader& source, std::uint64_t offset,
                            const InterruptCheck& interrupted) {
  return CopyTo(OpenStor(path, offset), source, interrupted);
}

Status ServerConn::Append(const std::string& path, ByteReader& source, const InterruptCheck& interrupted) {
  return CopyTo(OpenAppend(path), source, interrupted);
}

Upload::~Upload() { (void)Finish(); }

IoStatus Upload::Write(std::span<const char> data) {
  if (closed_) return {"write to a closed FTP upload"};
  IoStatus s = data_->WriteAll(data);
  if (!s.ok() && write_error_.empty()) write_error_ = s.error;
  return s;
}

std::optional<IoResult> Upload::SendFile(int fd, std::size_t max) {
  if (closed_) return IoResult{0, "write to a closed FTP upload"};
  std::optional<IoResult> sent = data_->SendFile(fd, max);
  if (sent && !sent->ok() && write_error_.empty()) write_error_ = sent->error;
  return sent;
}

Status Upload::Finish() {
  if (closed_) return {};
  closed_ = true;
  IoStatus closed = write_error_.empty() ? data_->CloseAfterSending() : data_->Close();
  conn_->last_data_resumed_ = ResumedTls(data_.get());
  Status reply = conn_->EndTransfer();
  if (!reply.ok()) return reply;
  if (!write_error_.empty()) return Status(write_error_);
  if (!closed.ok()) return Status(closed.error);
  return {};
}

// ---- listings -------------------------------------------------------------------------

Status ServerConn::ReadDataLines(const std::string& command, const std::string& path,
                                 const std::function<void(std::string&&)>& on_line) {
  Result<std::unique_ptr<NetConn>> data = DataCommand(command, 0);
  if (!data.ok()) return data.status();
  Response response(this, std::move(*data));
  LineReader lines([&response](std::span<char> buffer) { return response.Read(buffer); }, kMaxListingLine,
                   "listing line");
  // A listing that goes on without end (a hostile or broken server) must not exhaust
  // memory or hold the job: beyond the bound the data connection is closed.
  std::size_t count = 0;
  for (;;) {
    Result<std::optional<std::string>> line = lines.ReadLine();
    if (!line.ok()) {
      (void)response.Finish();
      return line.status();
    }
    if (!line->has_value()) break;
    if (++count > kMaxListingEntries) {
      (void)response.Finish();
      return Status(ListingBoundError(path.empty() ? "." : path));
    }
    on_line(std::move(**line));
  }
  return response.Finish();
}

Result<std::vector<Entry>> ServerConn::List(const std::string& path) {
  std::string command = mlsd_ ? "MLSD" : "LIST";
  if (!path.empty()) command += " " + path;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<Entry> entries;
  bool facts = mlsd_;
  const ListingZone& zone = options_.listing_zone;
  Status status = ReadDataLines(command, path, [&](std::string&& line) {
    Result<Entry> entry = facts ? ParseMlsdLine(line, zone) : ParseListLine(line, now, zone);
    if (entry.ok()) entries.push_back(std::move(*entry));
  });
  if (!status.ok()) return status;
  return entries;
}

Result<std::vector<std::string>> ServerConn::NameList(const std::string& path) {
  std::vector<std::string> names;
  Status status = ReadDataLines(path.empty() ? "NLST" : "NLST " + path, path,
                                [&names](std::string&& line) { names.push_back(std::move(line)); });
  if (!status.ok()) return status;
  return names;
}

}  // namespace ombrix::remote::ftp

// One FTP server connection (RFC 959): plain, explicit FTPS (AUTH TLS, RFC 4217) or
// implicit FTPS, passive data connections only (EPSV, RFC 2428, with a one-way fall-back
// to PASV), MLSD listings (RFC 3659) when the server offers them, else LIST.
//
// Errors: every call returns a Status or Result. A reply with an unexpected code fails
// with "CODE text" and carries the code (Status::reply_code()). The client never retries
// and never reconnects; after the control connection fails every call fails.
//
// Transfers: a retrieval (Response) or an upload (Upload) owns the data connection until
// it is closed; the control connection answers nothing else meanwhile, so other calls
// fail with an error until then. Both keep a pointer to their ServerConn.
// REQUIRES: the ServerConn outlives every Response, Upload and Walker it made.
// Thread-safety: one caller at a time; commands and replies are strictly sequential.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/ftp/control_channel.h"
#include "remote/ftp/ftp_status.h"
#include "remote/ftp/listing.h"
#include "remote/ftp/net_conn.h"
#include "remote/ftp/reply.h"
#include "remote/ftp/tls_conn.h"
#include "remote/ftp/walker.h"
#include "remote/io/copy.h"
#include "remote/io/streams.h"

namespace ombrix::remote::ftp {

// Opens a byte stream to "host:port", for the control connection and data connections.
using DialFunc = std::function<Result<std::unique_ptr<NetConn>>(const std::string& address)>;

struct DialOptions {
  // Limit for each TCP connect (and name resolution), control and data alike.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit for each read and write on the control and data connections; none waits as
  // long as the server does.
  std::optional<std::chrono::milliseconds> io_timeout;
  // When set, the control connection and every data connection use TLS.
  std::optional<TlsConfig> tls;
  // With `tls`: connect in plain text and upgrade with AUTH TLS. Otherwise TLS starts
  // with the first byte (implicit FTPS).
  bool explicit_tls = false;
  // A stop request abandons the TCP connect of the control connection.
  std::stop_token cancel;
  // Used as the control connection instead of dialling. TLS, when configured, is layered
  // over it like over a dialled connection.
  std::unique_ptr<NetConn> existing_connection;
  // Opens the control connection (unless an existing one is given) and every data
  // connection instead of the built-in TCP dialler; TLS is layered over what it returns.
  DialFunc dial;
  bool disable_epsv = false;
  // Open PASV data connections to the address the PASV reply names. Off: the reply's
  // port on the control connection's peer address, whatever address the reply names.
  bool trust_pasv_address = false;
  bool disable_utf8 = false;  // never send "OPTS UTF8 ON"
  bool disable_mlsd = false;  // list with LIST even when the server offers MLST
  // The zone in which listing times without zone are read.
  ListingZone listing_zone = ListingZone::Utc();
  // Receives a copy of all control-connection traffic in both directions (after TLS
  // decryption). Its write errors are ignored.
  std::shared_ptr<ByteWriter> debug_output;
};

class ServerConn;

// The entry of a STAT reply: its first line that parses as a listing line (times read in
// `zone`); kErrStatUnparsable when no line does.
Result<Entry> EntryOfStatReply(const Reply& reply, std::chrono::sys_seconds now, const ListingZone& zone);
// True when a STAT reply holds nothing between its opening and closing lines: how vsftpd
// and pure-ftpd answer STAT of a path that does not exist.
bool StatReplyIsEmpty(const Reply& reply);

// The data of one retrieval. Read() streams the file; Close() (or Finish()) ends the data
// connection and reads the server's final reply, which must be 226.
class Response final : public ByteReader {
 public:
  ~Response() override;
  IoResult Read(std::span<char> buffer) override;
  // The final reply's error wins over an error of closing the data connection. Closing
  // twice does nothing.
  Status Finish();
  IoStatus Close() override { return {Finish().message()}; }

 private:
  friend class ServerConn;
  Response(ServerConn* conn, std::unique_ptr<NetConn> data) : conn_(conn), data_(std::move(data)) {}
  ServerConn* conn_;
  std::unique_ptr<NetConn> data_;
  bool closed_ = false;
};

// The data connection of one STOR or APPE. Close() (or Finish()) ends it and reads the
// final reply, which must be 226.
class Upload final : public ByteWriter {
 public:
  ~Upload() override;
  IoStatus Write(std::span<const char> data) override;
  std::optional<IoResult> SendFile(int fd, std::size_t max) override;
  // The final reply's error wins over a write error, which wins over a close error.
  // Closing twice does nothing.
  Status Finish();
  IoStatus Close() override { return {Finish().message()}; }

 private:
  friend class ServerConn;
  Upload(ServerConn* conn, std::unique_ptr<NetConn> data) : conn_(conn), data_(std::move(data)) {}
  ServerConn* conn_;
  std::unique_ptr<NetConn> data_;
  std::string write_error_;
  bool closed_ = false;
};

class ServerConn {
 public:
  // Connects to "host:port", reads the 220 greeting and, with explicit TLS, upgrades
  // with AUTH TLS (234). A refused greeting or AUTH TLS sends QUIT and closes.
  static Result<std::unique_ptr<ServerConn>> Dial(const std::string& address, DialOptions options = {});
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // USER/PASS, FEAT, TYPE I, OPTS UTF8 ON (when offered), and with TLS PBSZ 0, PROT P.
  Status Login(const std::string& user, const std::string& password);

  // The entries of `path` by MLSD (when in use) or LIST; lines no parser knows are
  // skipped. "." and ".." come back when the server lists them. A listing of more than
  // kMaxListingEntries lines fails (remote/bounds.h).
  Result<std::vector<Entry>> List(const std::string& path);
  // NLST: the server's lines, one name each.
  Result<std::vector<std::string>> NameList(const std::string& path);
  // STAT: the first line of the status reply that parses as a listing line, times read
  // in the machine's local zone. For a folder most servers list its contents, so the
  // result is then the folder's first listed entry (often ".").
  Result<Entry> Stat(const std::string& path);
  Result<std::int64_t> FileSize(const std::string& path);
  Result<std::string> CurrentDir();
  Status ChangeDir(const std::string& path);
  Status ChangeDirToParent();

  Result<std::unique_ptr<Response>> Retr(const std::string& path) { return RetrFrom(path, 0); }
  // Starts after `offset` bytes (REST).
  Result<std::unique_ptr<Response>> RetrFrom(const std::string& path, std::uint64_t offset);
  // Opens a STOR (after REST when `offset` > 0) or APPE for a caller that writes.
  Result<std::unique_ptr<Upload>> OpenStor(const std::string& path, std::uint64_t offset = 0);
  Result<std::unique_ptr<Upload>> OpenAppend(const std::string& path);
  // Copy all of `source` with STOR / STOR after REST / APPE. `interrupted` is asked
  // before each block. A reply error wins over a copy error.
  Status Stor(const std::string& path, ByteReader& source, const InterruptCheck& interrupted = {}) {
    return StorFrom(path, source, 0, interrupted);
  }
  Status StorFrom(const std::string& path, ByteReader& source, std::uint64_t offset,
                  const InterruptCheck& interrupted = {});
  Status Append(const std::string& path, ByteReader& source, const InterruptCheck& interrupted = {});

  Status Rename(const std::string& from, const std::string& to);
  Status Delete(const std::string& path);
  Status MakeDir(const std::string& path);
  // Creates `path` and its missing parents. A path SIZE reports with a non-zero size is
  // a file: "mkdir PATH: not a directory", and no MKD is sent. Probes folders with CWD
  // and returns to the working folder.
  Status MkdirAll(const std::string& path);
  Status RemoveDir(const std::string& path);
  // Removes `path` with everything below it. Changes the working folder: afterwards it
  // is the parent of `path`, or wherever the first failure stopped the removal. A tree
  // deeper than kMaxTreeDepth levels fails before anything below that depth is touched.
  Status RemoveDirRecur(const std::string& path);
  // Depth-first walk below `root`; see walker.h.
  Walker Walk(const std::string& root);

  Status NoOp();
  // Sends `command` as it is and returns the reply, whatever its code.
  Result<Reply> SendCustomCommand(const std::string& command);
  // REIN: back to the state before USER.
  Status Logout();
  // Sends QUIT without waiting for the reply and closes the control connection.
  Status Quit();

  // The server's IP address (the control connection's peer): the host of EPSV data
  // connections, and of PASV data connections unless the PASV address is trusted.
  const std::string& host() const { return host_; }
  const std::map<std::string, std::string>& features() const { return features_; }
  bool uses_mlsd() const { return mlsd_; }
  bool uses_pret() const { return pret_; }
  // Set after the first EPSV failure; EPSV is not tried again on this connection.
  bool epsv_skipped() const { return skip_epsv_; }
  // True when the latest TLS data connection resumed a session of this connection.
  bool last_data_tls_resumed() const { return last_data_resumed_; }

 private:
  friend class Response;
  friend class Upload;
  ServerConn(DialOptions options, std::unique_ptr<NetConn> conn, std::string host,
             std::shared_ptr<TlsClient> tls);

  Status Ready() const;
  Result<Reply> Command(int expected, const std::string& line);
  Result<HostPort> PassiveAddress();
  Result<std::unique_ptr<NetConn>> OpenDataConn();
  Result<std::unique_ptr<NetConn>> DataCommand(const std::string& command, std::uint64_t offset);
  Result<std::unique_ptr<Upload>> OpenUpload(const std::string& command, std::uint64_t offset);
  Status CopyTo(Result<std::unique_ptr<Upload>> upload, ByteReader& source,
                const InterruptCheck& interrupted);
  // Reads the final reply of a transfer and makes the control connection free again.
  Status EndTransfer();
  Result<bool> IsFolder(const std::string& path);
  // Runs a data command whose data are lines (listings of `path`), passing each line on;
  // fails beyond kMaxListingEntries lines.
  Status ReadDataLines(const std::string& command, const std::string& path,
                       const std::function<void(std::string&&)>& on_line);
  Status RemoveDirRecurAt(const std::string& path, const std::string& top, int depth);

  DialOptions options_;
  ControlChannel control_;
  std::string host_;
  std::shared_ptr<TlsClient> tls_;
  std::map<std::string, std::string> features_;
  bool skip_epsv_ = false;
  bool mlsd_ = false;
  bool pret_ = false;
  bool transfer_open_ = false;
  bool last_data_resumed_ = false;
};

}  // namespace ombrix::remote::ftp

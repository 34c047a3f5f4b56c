// The FTP member of the remote client contract: the contract's primitives mapped onto one
// FTP server connection (plain FTP, explicit or implicit FTPS). It only moves bytes and
// metadata; policies, reporting and counters belong to RemoteClient and the engine.
//
// Commands behind the primitives: List is MLSD (or LIST), without "." and ".."; Stat is
// MLST where the server offers it, else STAT; OpenRead is that lookup followed by RETR;
// OpenWrite is STOR, which creates or replaces the file while the content flows;
// MakeDirAll, RMD, DELE, RNFR/RNTO; SetTimes is MFMT with the time in UTC.
//
// Capabilities: real folders; renames replace an existing target (the servers rename
// with the POSIX call); times are settable only where the server announces MFMT; listing
// traffic is estimated at 8 bytes per entry beyond its name; an upload's content figure
// is the local size, confirmed by the server's final reply; failures of a single-file
// download and of the post-download steps are printed but leave LastError to the pass.
//
// Thread-safety: used by its client's script thread only; while a retrieval or an upload
// is open the connection serves nothing else.
#pragma once

#include <memory>

#include "remote/ftp/server_conn.h"
#include "remote/member.h"

namespace ombrix::remote::ftps {

class FtpsMember final : public Member {
 public:
  // REQUIRES: `conn` is logged in. `tls`: the connection uses TLS (see OpenRead).
  FtpsMember(std::unique_ptr<ftp::ServerConn> conn, bool tls);
  ~FtpsMember() override;

  const Capabilities& Caps() const override { return caps_; }
  // An empty listing of a folder that does not exist is kNotFound: servers listing with
  // LIST (vsftpd) answer a missing folder with an empty listing, so an empty result is
  // confirmed by changing into the folder and back.
  RemoteResult<std::vector<RemoteEntry>> List(const std::string& folder) override;
  // `name` is the entry's name as the server's answer gives it. Only the server's answer
  // that the path is not there is kNotFound: a 550 reply, or (STAT, for servers without
  // MLST) a status reply with nothing between its opening and closing lines. Everything
  // else (a refused or failed command, an answer without a readable line, a lost
  // connection) is kFailed, so that no overwrite policy ever takes a failure for absence.
  RemoteResult<RemoteEntry> Stat(const std::string& path) override;
  // The lookup, then RETR. Over TLS, a retrieval closed before its end is read to the end
  // first: vsftpd and pure-ftpd answer a TLS data connection cut short with no usable
  // final reply, which would leave the control connection unusable.
  RemoteResult<RemoteSource> OpenRead(const std::string& path) override;
  RemoteResult<std::unique_ptr<ByteWriter>> OpenWrite(const std::string& path,
                                                      const WriteOptions& options) override;
  RemoteStatus MakeDirAll(const std::string& path) override;
  RemoteStatus RemoveDir(const std::string& path) override;
  RemoteStatus RemoveFile(const std::string& path) override;
  RemoteStatus Rename(const std::string& from, const std::string& to) override;
  // MFMT; a reply outside 2xx is reported as a failure with the server's words.
  RemoteStatus SetTimes(const std::string& path, std::int64_t mtime_ms) override;

  ftp::ServerConn& conn() { return *conn_; }
  // Hands the connection back (Close ends it step by step).
  std::unique_ptr<ftp::ServerConn> ReleaseConnection() { return std::move(conn_); }

 private:
  std::unique_ptr<ftp::ServerConn> conn_;
  bool tls_;
  Capabilities caps_;
};

// "YYYYMMDDhhmmss" of a time in UTC, whole seconds (rounded down), as MFMT wants it.
std::string MfmtTime(std::int64_t mtime_ms);

}  // namespace ombrix::remote::ftps

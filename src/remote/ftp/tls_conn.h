// TLS for FTP connections (RFC 4217): the configuration a caller gives, and the TLS
// client of one server connection. The client keeps the newest session the server
// issued (on the control connection or on a data connection, TLS 1.2 sessions and TLS
// 1.3 tickets alike) and offers it on every data connection, because many servers
// (vsftpd by default) refuse a data connection that does not resume the control
// connection's session.
//
// Certificates are verified against the configured name (a DNS name or an IP address)
// unless the configuration says to accept any certificate. Error texts start with "tls: ".
// Thread-safety: a TlsClient and its connections are used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "remote/ftp/ftp_status.h"
#include "remote/ftp/net_conn.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using SSL_SESSION = struct ssl_session_st;
using BIO = struct bio_st;

namespace ombrix::remote::ftp {

enum class TlsVersion { kTls12, kTls13 };

struct TlsConfig {
  // The name sent as SNI and required in the certificate. Empty: the host part of the
  // dialled address.
  std::string server_name;
  // Accept any certificate for any name (self-signed test servers).
  bool insecure_skip_verify = false;
  // Trust anchors in PEM form instead of the system store.
  std::string ca_file;
  std::string ca_dir;
  // The newest protocol version offered (TLS 1.2 is the oldest); for servers that fail
  // with newer ones. None: the newest OpenSSL knows.
  std::optional<TlsVersion> max_version;
};

class TlsConn;

class TlsClient : public std::enable_shared_from_this<TlsClient> {
 public:
  // `fallback_name` replaces an empty config.server_name.
  static Result<std::shared_ptr<TlsClient>> Create(const TlsConfig& config, const std::string& fallback_name);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Wraps `conn` for the control connection: a full handshake.
  std::unique_ptr<TlsConn> WrapControl(std::unique_ptr<NetConn> conn);
  // Wraps `conn` for a data connection: offers the newest session, and takes a TCP
  // end-of-stream without TLS close_notify as the end of data (the final reply on the
  // control connection confirms the transfer).
  std::unique_ptr<TlsConn> WrapData(std::unique_ptr<NetConn> conn);

  bool HasSession() const { return newest_ != nullptr; }

 private:
  TlsClient() = default;
  std::unique_ptr<TlsConn> Wrap(std::unique_ptr<NetConn> conn, bool data);
  void Keep(SSL_SESSION* session);
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* newest_ = nullptr;
  std::string name_;
  bool verify_ = true;
  friend class TlsConn;
};

// A TLS client stream over another NetConn. The handshake runs at Handshake() or at the
// first read or write.
class TlsConn final : public NetConn {
 public:
  TlsConn(std::shared_ptr<TlsClient> client, std::unique_ptr<NetConn> inner, SSL* ssl);
  ~TlsConn() override;

  IoStatus Handshake();
  // True when the handshake resumed an earlier session.
  bool SessionReused() const;

  IoResult ReadSome(std::span<char> buffer) override;
  IoStatus WriteAll(std::span<const char> data) override;
  // Sends close_notify (after a handshake) and closes the inner stream. The goodbye keeps
  // the session resumable: OpenSSL drops sessions of connections ended without it, on
  // both sides, and servers that require reuse then refuse the next data connection.
  IoStatus Close() override;
  // Completes the handshake if it has not run (an empty upload still speaks TLS), sends
  // close_notify and end-of-stream, then reads until the server closes (so its late
  // messages, such as session tickets, are consumed rather than answered with a reset),
  // for at most the drain limit.
  IoStatus CloseAfterSending() override;
  IoStatus CloseWrite() override { return inner_->CloseWrite(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  void SetIoTimeout(std::optional<std::chrono::milliseconds> limit) override;

 private:
  static int BioRead(BIO* bio, char* buffer, int length);
  static int BioWrite(BIO* bio, const char* data, int length);
  // Describes the failure of an OpenSSL call that returned `rc` and remembers it.
  std::string ErrorText(const char* op, int rc);
  std::string Describe(const char* op, int rc);

  std::shared_ptr<TlsClient> client_;
  std::unique_ptr<NetConn> inner_;
  SSL* ssl_;
  bool handshake_done_ = false;
  // The first failed TLS operation's error: OpenSSL allows no other call afterwards
  // (nor a close_notify), so every later read or write fails with it.
  std::string failure_;
  bool closed_ = false;
  std::string io_error_;  // the inner stream's last error, seen through the BIO
  std::optional<std::chrono::milliseconds> io_timeout_;
};

}  // namespace ombrix::remote::ftp

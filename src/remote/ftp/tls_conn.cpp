/*
 * Runs client-side TLS over another NetConn, with a custom BIO that passes OpenSSL's bytes to the
 * inner stream's ReadSome and WriteAll. TlsClient::Create prepares the shared settings, and
 * WrapControl and WrapData then build streams from them. Sessions flow back from these streams
 * into the client, through a callback or after a handshake, and the next data stream offers the
 * newest one. An inner failure reaches OpenSSL only as -1, so its text travels beside it in
 * io_error_, which is cleared before the operations that report errors.
 */
#include "remote/ftp/tls_conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace ombrix::remote::ftp {
namespace {

// How long an upload's TLS data connection waits for the server to close when the
// caller set no I/O time-out.
constexpr std::chrono::seconds kDefaultDrainLimit{15};

// Decides how Wrap uses the name: an IP address gets no SNI and is matched as an address, anything
// else as a DNS name. "::1" counts as an address, but "[::1]" does not.
bool IsIpLiteral(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Reports the newest entry of the thread's error queue and empties the queue, so a second call in
// a row gives "unknown error".
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The method table is built on the first call and shared by every connection; the function
// pointers of later calls are ignored.
BIO_METHOD* ConnBioMethod(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ftp-netconn");
    BIO_meth_set_read(m, read);
    BIO_meth_set_write(m, write);
    // OpenSSL flushes the BIO during the handshake and takes anything but success as a failure.
    // Nothing is buffered here, so 1 is the right answer.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

// ---- TlsClient -------------------------------------------------------------------------

Result<std::shared_ptr<TlsClient>> TlsClient::Create(const TlsConfig& config,
                                                     const std::string& fallback_name) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TlsClient> client(new TlsClient());
  client->name_ = config.server_name.empty() ? fallback_name : config.server_name;
  client->verify_ = !config.insecure_skip_verify;
  if (client->verify_ && client->name_.empty()) {
    return Status("tls: no server name to verify the certificate against");
  }
  ERR_clear_error();
  client->ctx_ = SSL_CTX_new(TLS_client_method());
  if (client->ctx_ == nullptr) return Status("tls: " + OpenSslReason());
  SSL_CTX* ctx = client->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (config.max_version) {
    SSL_CTX_set_max_proto_version(
        ctx, *config.max_version == TlsVersion::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  }
  // Lets SSL_read carry on after a record without application data, such as a session ticket.
  // Otherwise it could return a retry request, which ReadSome would report as an error.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (!config.ca_file.empty() || !config.ca_dir.empty()) {
    const char* file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
    const char* dir = config.ca_dir.empty() ? nullptr : config.ca_dir.c_str();
    if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
      return Status("tls: cannot load trust anchors " + config.ca_file + config.ca_dir + ": " +
                    OpenSslReason());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Status("tls: cannot load the system trust store: " + OpenSslReason());
  }
  // Sessions are kept by this client, not by OpenSSL's cache: the callback hands over
  // every new session (TLS 1.3 tickets arrive after the handshake, with later reads).
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClient::OnNewSession);
  // A plain pointer without ownership: it stays valid during callbacks because each TlsConn shares
  // ownership of the client.
  SSL_CTX_set_app_data(ctx, client.get());
  return client;
}

TlsClient::~TlsClient() {
  if (newest_ != nullptr) SSL_SESSION_free(newest_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

int TlsClient::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  self->Keep(session);
  return 1;  // the reference is ours now
}

// Takes over one reference to the session and releases the one held before.
void TlsClient::Keep(SSL_SESSION* session) {
  if (newest_ != nullptr) SSL_SESSION_free(newest_);
  newest_ = session;
}

std::unique_ptr<TlsConn> TlsClient::WrapControl(std::unique_ptr<NetConn> conn) {
  return Wrap(std::move(conn), false);
}

std::unique_ptr<TlsConn> TlsClient::WrapData(std::unique_ptr<NetConn> conn) {
  return Wrap(std::move(conn), true);
}

std::unique_ptr<TlsConn> TlsClient::Wrap(std::unique_ptr<NetConn> conn, bool data) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  bool ip = IsIpLiteral(name_);
  if (!ip && !name_.empty()) {
    // SSL_set_tlsext_host_name() without its C cast.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             static_cast<void*>(const_cast<char*>(name_.c_str())));
  }
  if (verify_) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses names such as "f*.example.com" in a certificate; "*.example.com" still matches one
    // label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name_.c_str(), 0);
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (data) {
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // SSL_set_session takes its own reference, so newest_ still belongs to the client. Without a
    // session the data connection does a full handshake.
    if (newest_ != nullptr) SSL_set_session(ssl, newest_);
  }
  return std::make_unique<TlsConn>(shared_from_this(), std::move(conn), ssl);
}

// ---- TlsConn ---------------------------------------------------------------------------

namespace {
constexpr long kReadAheadBytes = 64 * 1024;
}  // namespace

TlsConn::TlsConn(std::shared_ptr<TlsClient> client, std::unique_ptr<NetConn> inner, SSL* ssl)
    : client_(std::move(client)), inner_(std::move(inner)), ssl_(ssl) {
  BIO* bio = BIO_new(ConnBioMethod(&TlsConn::BioRead, &TlsConn::BioWrite));
  BIO_set_data(bio, this);
  // With the same BIO for both directions this consumes a single reference, and SSL_free releases
  // it.
  SSL_set_bio(ssl_, bio, bio);
  // Read ahead: one receive takes whatever records have arrived (up to the buffer)
  // instead of a header and then a body per record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
  SSL_set_connect_state(ssl_);
}

TlsConn::~TlsConn() {
  (void)Close();
  // Must follow Close, which may still send through ssl_.
  SSL_free(ssl_);
}

// Zero bytes without an error is the inner stream's end, and OpenSSL reads a 0 without retry flags
// the same way.
int TlsConn::BioRead(BIO* bio, char* buffer, int length) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  IoResult r = self->inner_->ReadSome({buffer, static_cast<std::size_t>(length)});
  if (!r.ok()) {
    self->io_error_ = r.error;
    return -1;
  }
  return static_cast<int>(r.bytes);
}

int TlsConn::BioWrite(BIO* bio, const char* data, int length) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  IoStatus s = self->inner_->WriteAll({data, static_cast<std::size_t>(length)});
  if (!s.ok()) {
    self->io_error_ = s.error;
    return -1;
  }
  return length;
}

std::string TlsConn::ErrorText(const char* op, int rc) {
  failure_ = Describe(op, rc);
  return failure_;
}

// Goes from the most specific cause to the least: the inner stream's own text (a time-out, say), a
// rejected certificate, a silent close, then OpenSSL's reason. SSL_get_error comes first because
// it inspects the error queue that the other branches clear.
std::string TlsConn::Describe(const char* op, int rc) {
  int kind = SSL_get_error(ssl_, rc);
  if (kind == SSL_ERROR_SYSCALL && !io_error_.empty()) {
    ERR_clear_error();
    return io_error_;
  }
  if (!handshake_done_ && client_->verify_) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::string("tls: ") + op +
             ": certificate verify failed: " + X509_verify_cert_error_string(verify);
    }
  }
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return std::string("tls: ") + op + ": connection closed by peer";
  }
  return std::string("tls: ") + op + ": " + OpenSslReason();
}

IoStatus TlsConn::Handshake() {
  if (handshake_done_) return {};
  if (!failure_.empty()) return {failure_};
  if (closed_) return {"tls: handshake: use of closed connection"};
  // SSL_get_error also looks at the thread's error queue, so a leftover entry would distort the
  // diagnosis.
  ERR_clear_error();
  io_error_.clear();
  int rc = SSL_do_handshake(ssl_);
  if (rc != 1) return {ErrorText("handshake", rc)};
  handshake_done_ = true;
  // TLS 1.2 servers may issue no session through the callback; keep the one in use.
  if (!client_->HasSession() && SSL_session_reused(ssl_) == 0) {
    // This call returns a reference of its own, so it must end up in Keep or be freed.
    SSL_SESSION* session = SSL_get1_session(ssl_);
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1) {
      client_->Keep(session);
    } else if (session != nullptr) {
      SSL_SESSION_free(session);
    }
  }
  return {};
}

// Still answers after Close, since ssl_ lives until the destructor; Response::Finish and
// Upload::Finish rely on that.
bool TlsConn::SessionReused() const { return handshake_done_ && SSL_session_reused(ssl_) == 1; }

IoResult TlsConn::ReadSome(std::span<char> buffer) {
  if (IoStatus hs = Handshake(); !hs.ok()) return {0, hs.error};
  if (closed_) return {0, "tls: read: use of closed connection"};
  ERR_clear_error();
  io_error_.clear();
  int n = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  if (n > 0) {
    // Records already received go into the rest of the buffer too, so that a download
    // hands on large blocks rather than one 16 KiB record per call. A failure here
    // shows again on the next call.
    auto got = static_cast<std::size_t>(n);
    // SSL_has_pending also counts bytes read ahead but not yet decrypted. With three full
    // 16384-byte records received and a 40000-byte buffer, the reads give 16384, 16384 and 7232
    // bytes, leaving 9152 for the next call.
    while (got < buffer.size() && SSL_has_pending(ssl_) == 1) {
      int more = SSL_read(ssl_, buffer.data() + got,
                          static_cast<int>(std::min<std::size_t>(buffer.size() - got, INT_MAX)));
      if (more <= 0) break;
      got += static_cast<std::size_t>(more);
    }
    return {got, {}};
  }
  int kind = SSL_get_error(ssl_, n);
  if (kind == SSL_ERROR_ZERO_RETURN) return {0, {}};
  // A data connection accepts a plain TCP end (SSL_OP_IGNORE_UNEXPECTED_EOF), which
  // OpenSSL reports as ZERO_RETURN; anything else is an error.
  return {0, ErrorText("read", n)};
}

IoStatus TlsConn::WriteAll(std::span<const char> data) {
  if (IoStatus hs = Handshake(); !hs.ok()) return hs;
  if (closed_) return {"tls: write: use of closed connection"};
  while (!data.empty()) {
    ERR_clear_error();
    io_error_.clear();
    // Keeps the length within an int: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    int n = SSL_write(ssl_, data.data(), chunk);
    if (n <= 0) return {ErrorText("write", n)};
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus TlsConn::Close() {
  if (closed_) return {};
  // Set before any work, so that the destructor's call does nothing after an explicit close.
  closed_ = true;
  if (handshake_done_ && failure_.empty()) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // best effort: the peer may have gone already
    ERR_clear_error();
  }
  return inner_->Close();
}

IoStatus TlsConn::CloseAfterSending() {
  if (closed_) return {};
  IoStatus status = Handshake();
  if (status.ok()) {
    ERR_clear_error();
    io_error_.clear();
    int rc = SSL_shutdown(ssl_);
    // 0 only means that the peer's close_notify has not arrived yet, which the loop below waits
    // for.
    if (rc < 0) {
      status = {ErrorText("shutdown", rc)};
    } else {
      (void)inner_->CloseWrite();
      // Goes straight to the inner stream, leaving io_timeout_ as the caller set it. TcpConn
      // starts the limit anew for each read.
      inner_->SetIoTimeout(io_timeout_ ? *io_timeout_ : kDefaultDrainLimit);
      char scratch[4096];
      for (;;) {
        ERR_clear_error();
        // A clean end, a time-out and an error all stop the draining without changing the status;
        // Upload::Finish still checks the server's final reply.
        if (SSL_read(ssl_, scratch, sizeof scratch) <= 0) break;
      }
      ERR_clear_error();
    }
  }
  closed_ = true;
  IoStatus closed = inner_->Close();
  return status.ok() ? closed : status;
}

void TlsConn::SetIoTimeout(std::optional<std::chrono::milliseconds> limit) {
  // Remembered here as well, because CloseAfterSending must know whether the caller set a limit.
  io_timeout_ = limit;
  inner_->SetIoTimeout(limit);
}

}  // namespace ombrix::remote::ftp

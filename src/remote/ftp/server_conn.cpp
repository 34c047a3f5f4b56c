// Connecting: dialling, the greeting, AUTH TLS, login with feature negotiation, and the
// session commands (NOOP, custom commands, REIN, QUIT).
#include "remote/ftp/server_conn.h"

#include <utility>

namespace ombrix::remote::ftp {
namespace {

// Picks the stream in order of precedence: a connection supplied by the caller, then the caller's
// dial function, then the built-in dialler. Only the last is handed the time-outs and the stop
// token here. A supplied connection is moved out of `options`, so it can be used once.
Result<std::unique_ptr<NetConn>> OpenControl(const std::string& address, DialOptions& options) {
  if (options.existing_connection) return std::move(options.existing_connection);
  if (options.dial) return options.dial(address);
  return DialTcp(address, {options.connect_timeout, options.io_timeout, options.cancel});
}

// Wraps `conn` in TLS and runs the handshake; on failure the connection is closed.
Result<std::unique_ptr<NetConn>> StartTls(TlsClient& tls, std::unique_ptr<NetConn> conn,
                                          std::optional<std::chrono::milliseconds> io_timeout) {
  std::unique_ptr<TlsConn> wrapped = tls.WrapControl(std::move(conn));
  if (!wrapped) return Status("tls: cannot create a TLS session");
  // Set before the handshake so that the limit covers the handshake's own reads and writes too.
  if (io_timeout) wrapped->SetIoTimeout(io_timeout);
  if (IoStatus hs = wrapped->Handshake(); !hs.ok()) {
    (void)wrapped->Close();
    return Status(hs.error);
  }
  return std::unique_ptr<NetConn>(std::move(wrapped));
}

}  // namespace

ServerConn::ServerConn(DialOptions options, std::unique_ptr<NetConn> conn, std::string host,
                       std::shared_ptr<TlsClient> tls)
    : options_(std::move(options)),
      control_(std::move(conn), options_.debug_output),
      host_(std::move(host)),
      tls_(std::move(tls)) {}

// Closes without sending QUIT and drops the error; callers who want a polite end or the close
// status use Quit() first.
ServerConn::~ServerConn() { (void)control_.Close(); }

Result<std::unique_ptr<ServerConn>> ServerConn::Dial(const std::string& address, DialOptions options) {
  // A failed split is not an error yet, since a supplied connection or dial function may work with
  // an address of another form. The host name is then left empty for TLS and for the fall-back
  // below.
  Result<HostPort> parts = SplitHostPort(address);
  std::shared_ptr<TlsClient> tls;
  if (options.tls) {
    Result<std::shared_ptr<TlsClient>> created =
        TlsClient::Create(*options.tls, parts.ok() ? parts->host : "");
    if (!created.ok()) return created.status();
    tls = std::move(*created);
  }
  Result<std::unique_ptr<NetConn>> conn = OpenControl(address, options);
  if (!conn.ok()) return conn.status();
  // A dial function can report success and still return a null pointer, which the code below would
  // dereference.
  if (*conn == nullptr) return Status("dial " + address + ": no connection");
  // Implicit TLS must be in place before the greeting is read, because the server speaks TLS from
  // its first byte.
  if (tls && !options.explicit_tls) {
    conn = StartTls(*tls, std::move(*conn), options.io_timeout);
    if (!conn.ok()) return conn.status();
  }
  // The data host is the control connection's peer; a stream that cannot tell (some
  // dial functions) falls back to the dialled host.
  std::string host = (*conn)->RemoteAddress();
  if (host.empty() && parts.ok()) host = parts->host;
  // Read now because `options` is moved into the connection object on the next statement.
  bool explicit_tls = tls && options.explicit_tls;

  // `tls` is copied, not moved, since the AUTH TLS upgrade below still uses it. Plain new is
  // needed because the constructor is private.
  std::unique_ptr<ServerConn> c(new ServerConn(std::move(options), std::move(*conn), std::move(host), tls));
  // Ends a session the server has already opened. QUIT is sent as a courtesy and its outcome
  // ignored, so the caller sees the error that caused the failure.
  auto give_up = [&c](Status error) {
    (void)c->control_.Send("QUIT");
    (void)c->control_.Close();
    return error;
  };
  if (Result<Reply> greeting = c->control_.Expect(220); !greeting.ok()) return give_up(greeting.status());
  if (explicit_tls) {
    if (Result<Reply> auth = c->control_.Command(234, "AUTH TLS"); !auth.ok()) return give_up(auth.status());
    // Takes the raw stream out of the control channel so that TLS can own it. The channel gets a
    // stream again only through Reset() below, so no command may be sent in between.
    Result<std::unique_ptr<NetConn>> plain = c->control_.Release();
    if (!plain.ok()) return give_up(plain.status());
    Result<std::unique_ptr<NetConn>> secured = StartTls(*tls, std::move(*plain), c->options_.io_timeout);
    // give_up is not used here: StartTls has already closed the stream, and the control channel
    // has none to send QUIT on.
    if (!secured.ok()) return secured.status();
    c->control_.Reset(std::move(*secured));
  }
  return c;
}

// Guards the control connection while a transfer is open. The server's next reply then belongs to
// that transfer, and a command sent now would take it for its own answer.
Status ServerConn::Ready() const {
  if (transfer_open_) return Status("a data transfer is still open: close it before the next command");
  return {};
}

Result<Reply> ServerConn::Command(int expected, const std::string& line) {
  if (Status s = Ready(); !s.ok()) return s;
  return control_.Command(expected, line);
}

// Runs the login sequence in a fixed order: the feature list must be known before MLSD, PRET and
// UTF8 are decided. A failed step returns at once, except a refused OPTS UTF8, which is held back
// until the end.
Status ServerConn::Login(const std::string& user, const std::string& password) {
  if (Status s = Ready(); !s.ok()) return s;
  // Only the reply code tells success: a refusal may come without any text.
  Result<Reply> reply = control_.Command("USER " + user);
  if (!reply.ok()) return reply.status();
  // 331 asks for a password; 230 means the user name alone was enough, and PASS is skipped.
  if (reply->code == 331) {
    if (Result<Reply> pass = control_.Command(230, "PASS " + password); !pass.ok()) return pass.status();
  } else if (reply->code != 230) {
    return Status(reply->text, reply->code);  // a reply without text gives its code
  }

  Result<Reply> feat = control_.Command("FEAT");
  if (!feat.ok()) return feat.status();
  // Cleared before the code is examined, so a repeated login does not keep old features. A reply
  // other than 211 is not an error and just leaves the map empty.
  features_.clear();
  if (feat->code == 211) {
    // Feature lines start with a space: " NAME params".
    std::string_view text = feat->text;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      // Drops the opening and closing lines of the reply, whose code has been stripped and which
      // therefore normally start without a space.
      if (!line.starts_with(' ')) continue;
      std::size_t first = line.find_first_not_of(" \t\r");
      std::size_t last = line.find_last_not_of(" \t\r");
      if (first == std::string_view::npos) continue;
      line = line.substr(first, last - first + 1);
      std::size_t space = line.find(' ');
      std::string name(line.substr(0, space));
      // " REST STREAM" is stored as "REST" with "STREAM", and " UTF8" as "UTF8" with an empty
      // value. If a name is listed twice, the later line replaces the earlier one.
      features_[name] = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    }
  }
  // The feature name looked up is MLST, which under RFC 3659 announces MLSD as well.
  mlsd_ = features_.contains("MLST") && !options_.disable_mlsd;
  pret_ = features_.contains("PRET");

  if (Result<Reply> type = control_.Command(200, "TYPE I"); !type.ok()) return type.status();

  Status utf8;
  if (!options_.disable_utf8 && features_.contains("UTF8")) {
    Result<Reply> opts = control_.Command("OPTS UTF8 ON");
    if (!opts.ok()) return opts.status();
    int code = opts->code;
    // 501 and 504 are tolerated along with the two success codes. Another code is remembered
    // rather than returned, so that the TLS protection commands below are still sent.
    if (code != 200 && code != 202 && code != 501 && code != 504) utf8 = ReplyError(*opts);
  }
  if (tls_) {
    // The replies are read to stay in step but not judged: data connections will tell.
    if (Result<Reply> r = control_.Command("PBSZ 0"); !r.ok()) return r.status();
    if (Result<Reply> r = control_.Command("PROT P"); !r.ok()) return r.status();
  }
  return utf8;
}

Status ServerConn::NoOp() { return Command(200, "NOOP").status(); }

Result<Reply> ServerConn::SendCustomCommand(const std::string& command) {
  if (Status s = Ready(); !s.ok()) return s;
  return control_.Command(command);
}

// Keeps the feature map and the flags derived from it; the next Login() rebuilds them.
Status ServerConn::Logout() { return Command(220, "REIN").status(); }

Status ServerConn::Quit() {
  (void)control_.Send("QUIT");
  // Unlike the other commands, this one does not ask Ready(), so a session can be ended while a
  // transfer is open.
  return control_.Close();
}

}  // namespace ombrix::remote::ftp

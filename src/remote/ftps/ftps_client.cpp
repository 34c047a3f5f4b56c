/*
 * Opens, configures and ends the FTP session behind a script's client. Connect dials, logs in and
 * hands the connection to an FtpsMember, which owns it from then on; after a refused login the
 * client itself keeps it in unattached_. Conn() hides that difference, so Close can end either
 * kind of session, while SetMode and DelTree require an attached member. Results go out through
 * Operation or ClientReport objects.
 */
#include "remote/ftps/ftps_client.h"

#include "remote/client_report.h"
#include "remote/ftp/server_conn.h"
#include "remote/ftps/ftps_member.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::ftps {
namespace {

using script::Latency;
using script::Operation;

// The host part of "host:port" ("[::1]:21" gives "::1"); the certificate must name it.
std::string HostPart(const std::string& address) {
  // Brackets are handled first because an IPv6 address has colons of its own. Otherwise the last
  // colon splits off the port: "files:21" gives "files". Without a closing bracket or a colon, the
  // whole text is returned.
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

FtpsClient::FtpsClient(script::JobContext& job) : RemoteClient(job) {}

FtpsClient::~FtpsClient() = default;

ftp::ServerConn* FtpsClient::Conn() {
  if (connected()) return &static_cast<FtpsMember*>(member())->conn();  // Connect attaches only this type
  return unattached_.get();
}

bool FtpsClient::Connect(script::JobContext& job) {
  // Every record's latency counts from here; only the first names the TLS mode.
  Operation first(job, "FTP-CONNECT", Latency::AfterStatus, job_id());
  Operation later(job, "FTP-CONNECT", Latency::AfterStatus, job_id());
  later.With("host", Host).With("user", User);
  first.Console("~~ Connecting to " + Host);
  // Conn() also finds a connection kept after a refused login, so that client must be closed
  // before it can connect again. A failed dial stores nothing and leaves Connect free to be
  // retried.
  if (connected() || Conn() != nullptr) {
    job.SetLastError("a client connects once: create a new FtpsClient");
    return false;
  }

  ftp::DialOptions options;
  options.connect_timeout = kConnectTimeout;
  options.io_timeout = kIoTimeout;
  options.trust_pasv_address = TrustPasvAddress;
  // These settings reach the dial only when a TLS mode copies them into the options; with
  // kTlsNone, TrustInsecureCerts has no effect.
  ftp::TlsConfig tls;
  tls.server_name = HostPart(Host);
  tls.insecure_skip_verify = TrustInsecureCerts;
  std::string tls_name, kind;
  switch (TLS) {
    case kTlsNone:
      tls_name = "none", kind = "FTP";
      break;
    case kTlsExplicit:
      tls_name = "explicit", kind = "FTPES";
      options.tls = tls;
      options.explicit_tls = true;
      break;
    case kTlsImplicit:
      tls_name = "implicit", kind = "FTPS";
      options.tls = tls;
      break;
    default:
      return false;
  }
  first.With("host", Host).With("user", User).With("tls", tls_name);
  first.Record(200, "connecting to " + kind + " host " + Host);
  first.Console(":: Connecting to " + kind + " host " + Host);

  // Shared by dial and login failures. The first record has already gone out with 200, so the
  // failure is reported as a second record.
  auto refused = [&](const std::string& error) {
    job.SetLastError(error);
    later.Record(400, "could not connect to FTP host " + Host);
    later.Console(":: Could not connect to FTP host " + Host);
    return false;
  };
  ftp::Result<std::unique_ptr<ftp::ServerConn>> dialled = ftp::ServerConn::Dial(Host, std::move(options));
  if (!dialled.ok()) return refused(dialled.error());
  std::unique_ptr<ftp::ServerConn> conn = std::move(dialled.value());
  // The secret is looked up only once the dial has succeeded, and Pass is then ignored.
  const std::string password = PassFromSecret.empty() ? Pass : script::GetSecret(job, PassFromSecret);
  if (ftp::Status login = conn->Login(User, password); !login.ok()) {
    unattached_ = std::move(conn);
    return refused(login.message());
  }
  // The flag is true for both TLS modes and makes the member read an early-closed retrieval to its
  // end.
  Attach(std::make_unique<FtpsMember>(std::move(conn), TLS != kTlsNone));
  later.Record(200, "connected to FTP host " + Host);
  later.Console(":: Connected to FTP host " + Host);
  return true;
}

bool FtpsClient::SetMode(script::JobContext& job, std::int64_t mode) {
  // An unknown mode returns before any Operation exists, so nothing is sent or recorded.
  if (mode != kModeBinary && mode != kModeAscii) return false;
  const bool binary = mode == kModeBinary;
  Operation op(job, "FTP-SETMODE", Latency::AfterStatus, job_id());
  if (!connected()) return op.Fail(400, UnavailableReason());
  ftp::Result<ftp::Reply> reply = Conn()->SendCustomCommand(binary ? "TYPE I" : "TYPE A");
  if (!reply.ok()) return op.Fail(400, reply.error());
  if (reply->code != 200) return op.Fail(400, std::to_string(reply->code) + " " + reply->text);
  const std::string text = binary ? "FTP mode set to I (BINARY)" : "FTP mode set to A (ASCII)";
  return op.Succeed(text, ":: " + text);
}

bool FtpsClient::Close(script::JobContext& job) {
  Operation op(job, "FTP-DISCONNECT", Latency::AfterStatus, job_id());
  op.Console("~~ Closing FTP(E/S) connection");
  ftp::ServerConn* conn = Conn();
  if (conn == nullptr) return op.Fail(400, UnavailableReason());
  (void)conn->Logout();  // REIN's reply does not matter: the session ends either way
  // A failed QUIT returns here, before anything is detached or reset, so the client still holds
  // its connection.
  if (ftp::Status quit = conn->Quit(); !quit.ok()) return op.Fail(400, quit.message());
  op.Succeed("FTP(E/S) connection terminated", ":: Connection closed");
  // The member owns the connection that conn points to, so it is detached only after the last use
  // of conn. The local keeps it alive until the function returns.
  std::unique_ptr<Member> member = Detach();
  unattached_.reset();
  Options = ClientOpts{};
  return true;
}

bool FtpsClient::DelTree(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "DELTREE");
  report.Params(path);
  report.Console(">> DELTREE " + path + " [RECURSIVE]");
  if (!connected()) return report.Fail(500, UnavailableReason());
  if (ftp::Status removed = Conn()->RemoveDirRecur(path); !removed.ok()) {
    return report.Fail(500, removed.message());
  }
  // Traffic is counted from the path length, not measured: "/old" adds 4 + 5 = 9 bytes, and only
  // after the removal succeeded.
  report.BytesUp(static_cast<std::int64_t>(path.size()) + 5);
  return report.Succeed("Directory removed [" + path + "]", "<< Directory removed: " + path);
}

}  // namespace ombrix::remote::ftps

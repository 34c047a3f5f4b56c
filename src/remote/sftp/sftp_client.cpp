/*
 * Runs the SFTP client that scripts use: it logs in over SSH, opens the SFTP channel, removes
 * directory trees and closes both layers again, reporting each step. Connect gathers the fields
 * into ConnectOptions, lets LoadKey add the key, and hands the finished connection and session
 * together to an SftpMember. DelTree works on that member, and Close takes it apart, session first
 * and connection second. A connection whose session could not be started waits in unattached_
 * until Close.
 */
#include "remote/sftp/sftp_client.h"

#include "remote/client_report.h"
#include "remote/sftp/private_key.h"
#include "remote/sftp/sftp_member.h"
#include "remote/sftp/sftp_tree.h"
#include "remote/sftp/ssh_connection.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::remote::sftp {
namespace {

using script::Latency;
using script::Operation;

// A failure line other than the default "!! ERROR: <error>": the record first, then the line.
bool FailWithLine(const Operation& op, int status, const std::string& error, const std::string& line) {
  op.Fail(status, error, false);
  op.Console(line);
  return false;
}

}  // namespace

SftpClient::SftpClient(script::JobContext& job) : RemoteClient(job) {}

SftpClient::~SftpClient() = default;

bool SftpClient::LoadKey(script::JobContext& job, ConnectOptions& options) {
  Operation op(job, "SSH-CONNECT", Latency::AfterStatus, job_id());
  op.With("host", Host).With("user", User);
  const std::string passphrase = KeyFileSecret.empty() ? KeyFilePass : script::GetSecret(job, KeyFileSecret);
  Result<PrivateKey> key = LoadPrivateKey(KeyFile, passphrase);
  if (!key.ok()) {
    // The loader says "key file not found [path]" for a missing file.
    const bool missing = key.status().code() == Errc::kKeyFileNotFound;
    // The record keeps the loader's full text, while the console line already names the path and
    // so shortens a missing file to "file not found".
    return FailWithLine(
        op, 412, key.error(),
        "!! ERROR: Could not load key [" + KeyFile + "]: " + (missing ? "file not found" : key.error()));
  }
  options.key = std::move(key.value());
  return true;
}

// The server's values replace the expected fingerprints in the fields, so this may run only after
// Connect has copied those into its options. If no host key arrived, the HostKey fields stay as
// the script set them.
void SftpClient::TakeServerFacts(script::JobContext& job, const SshConnection& connection) {
  const HostKey& key = connection.host_key();
  if (!key.type.empty()) {
    HostKeyType = key.type;
    HostKeyMD5 = key.fingerprints.md5;
    HostKeySHA1 = key.fingerprints.sha1;
    HostKeySHA256 = key.fingerprints.sha256;
    job.Log().Write(LogLevel::Debug, {{"jobID", job_id()},
                                      {"hostKeyType", HostKeyType},
                                      {"hostKeyMD5", HostKeyMD5},
                                      {"hostKeySHA1", HostKeySHA1},
                                      {"hostKeySHA256", HostKeySHA256}});
  }
  if (!connection.banner().empty()) {
    HostID = connection.banner();
    job.Log().Write(LogLevel::Debug, {{"jobID", job_id()}, {"hostID", HostID}});
  }
}

bool SftpClient::Connect(script::JobContext& job) {
  Operation op(job, "SSH-CONNECT", Latency::AfterStatus, job_id());
  op.With("host", Host).With("user", User);
  if (connected() || connect_tried_) {
    return op.Fail(412,
                   connected() ? "already connected" : "a client connects once: create a new SftpClient");
  }
  // Set before the key is loaded, so even an unreadable key file uses up the client. A second
  // attempt could take the values that the first one got from the server as the expected
  // fingerprints, and so compare the server with itself.
  connect_tried_ = true;

  ConnectOptions options;
  options.address = Host;
  options.user = User;
  options.password = PassFromSecret.empty() ? Pass : script::GetSecret(job, PassFromSecret);
  options.expected = {HostKeyMD5, HostKeySHA1, HostKeySHA256};
  // LoadKey has already recorded and printed the failure through its own Operation.
  if (!KeyFile.empty() && !LoadKey(job, options)) return false;

  op.Console("~~ Connecting to " + Host);
  auto connection = std::make_unique<SshConnection>();
  Status connected_status = connection->Connect(options);
  // Comes before the status test, so that a server refused for its host key still shows its
  // values.
  TakeServerFacts(job, *connection);
  if (!connected_status.ok()) {
    return FailWithLine(op, 412, connected_status.message(),
                        "!! ERROR: Could not connect to " + Host + " (" + connected_status.message() + ")");
  }
  op.Succeed("connected to SSH server", ":: Connected to " + Host);

  Operation open(job, "SFTP-OPEN", Latency::AfterStatus, job_id());
  open.Console("~~ Opening SFTP subsystem");
  ChannelGuard guard;
  if (InactivityTimeout > 0) guard.inactivity_timeout = std::chrono::seconds(InactivityTimeout);
  // The guard is moved out of this function, so the callback holds the job id by value; the
  // process object is held by reference and must outlive the callback. An empty string means carry
  // on, and shutdown wins when both signals are set.
  guard.interrupted = [&process = job.Process(), id = job_id()] {
    if (process.shutdown.IsSet()) return std::string("interrupted by shutdown signal");
    if (process.halts.Load(id)) return std::string("interrupted by job-halt signal");
    return std::string();
  };
  Result<std::unique_ptr<SftpTransport>> channel = connection->OpenSftpChannel(std::move(guard));
  // A failed channel passes its status on as the session's, so the one test below covers both
  // steps.
  Result<std::unique_ptr<SftpSession>> session = channel.ok()
                                                     ? SftpSession::Start(std::move(channel.value()))
                                                     : Result<std::unique_ptr<SftpSession>>(channel.status());
  if (!session.ok()) {
    // The SSH connection stands although SFTP failed; kept here, it can still be ended by Close.
    unattached_ = std::move(connection);
    return FailWithLine(open, 400, session.error(),
                        "!! ERROR: Could not open SFTP subsystem (" + session.error() + ")");
  }
  Attach(std::make_unique<SftpMember>(std::move(connection), std::move(session.value())));
  return open.Succeed("SFTP subsystem opened", ":: SFTP subsystem opened");
}

bool SftpClient::Close(script::JobContext& job) {
  // The connection comes from unattached_ after a failed SFTP start, or else from the attached
  // member. With neither, both pointers stay null and each step below reports a failure.
  std::unique_ptr<SshConnection> connection = std::move(unattached_);
  std::unique_ptr<SftpSession> session;
  if (connected()) {
    std::unique_ptr<Member> member = Detach();
    auto* sftp = static_cast<SftpMember*>(member.get());  // Connect attaches only this type
    session = sftp->ReleaseSession();
    connection = sftp->ReleaseConnection();
  } else {
    (void)Detach();  // a closed client stays closed
  }

  Operation close_sftp(job, "SFTP-CLOSE", Latency::AfterStatus, job_id());
  close_sftp.Console("~~ Closing SFTP subsystem");
  // A missing session makes Close return false but does not stop it, because the SSH connection
  // may still have to be ended.
  Status sftp_closed = session ? session->Close() : Status(Errc::kClosed, "SFTP subsystem is not open");
  bool ok = sftp_closed.ok();
  if (ok)
    close_sftp.Succeed("SFTP subsystem closed", ":: SFTP subsystem closed");
  else
    FailWithLine(close_sftp, 400, sftp_closed.message(), "!! ERROR: Clould not close SFTP subsystem");
  // The session is destroyed before the disconnect, because its channel runs over that connection.
  session.reset();

  Operation disconnect(job, "SSH-DISCONNECT", Latency::AfterStatus, job_id());
  disconnect.Console("~~ Closing connection");
  Status ended = connection ? connection->Disconnect() : Status(Errc::kClosed, "not connected");
  if (ended.ok()) {
    disconnect.Succeed("SSH connection terminated", ":: Connection closed");
  } else {
    disconnect.Fail(400, ended.message());
    ok = false;
  }
  // The options return to their defaults even when one of the two steps failed.
  Options = ClientOpts{};
  return ok;
}

bool SftpClient::DelTree(script::JobContext& job, const std::string& path) {
  ClientReport report(job, job_id(), "DELTREE");
  report.Params(path);
  report.Console(">> DELTREE " + path + " [RECURSIVE]");
  if (!connected()) return report.Fail(500, UnavailableReason());
  auto* sftp = static_cast<SftpMember*>(member());

  bool removal_failed = false;
  TreeRemoval removal =
      RemoveTree(sftp->session(), path, [&](const std::string& removed, const Status& outcome) {
        Operation item(job, "DELTREE-ITERATOR", Latency::None, job_id());
        item.With("params", removed);
        if (outcome.ok()) {
          item.Record(200, "Deleted [" + removed + "]");
        } else {
          item.Record(403, outcome.message());
          removal_failed = true;
        }
      });
  if (!removal.status.ok()) {
    // Each entry that could not be removed already has its own 403 record, so if the walk itself
    // went through, only the last error and the console line are added. A failed walk, or a
    // failure without such an entry, gets a 500 report for the whole operation.
    if (removal_failed && !removal.walk_failed) {
      job.SetLastError(removal.status.message());
      report.Console("!! ERROR: " + removal.status.message());
      return false;
    }
    return report.Fail(500, removal.status.message());
  }
  report.BytesUp(static_cast<std::int64_t>(path.size()) + 5);
  return report.Succeed("Directory tree removed [" + path + "]", "<< Directory tree removed: " + path);
}

}  // namespace ombrix::remote::sftp

// One SSH-2 client connection (libssh): TCP dial, key exchange, host-key check,
// authentication, and the "sftp" subsystem channel an SftpSession runs over.
//
// The host key is pinned, never trusted on first use: it is accepted only when at least
// one expected fingerprint is given and every given one matches. The computed key type
// and fingerprints are kept either way, so a caller can show them after a refusal (which
// is how an operator learns the values to pin). The check runs right after the key
// exchange, before any credential is sent.
//
// The client identifies itself with libssh's own version string: libssh 0.10 offers no
// way to change it.
// Thread-safety: used by one thread at a time; an open channel belongs to the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/sftp/private_key.h"
#include "remote/sftp/sftp_status.h"
#include "remote/sftp/sftp_transport.h"

namespace ombrix::remote::sftp {

// Key-exchange methods offered, safest first. The SHA-1 and 1024-bit groups stay last,
// for old servers that know nothing better.
inline constexpr char kKeyExchangePreference[] =
    "curve25519-sha256,curve25519-sha256@libssh.org,"
    "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1";

// Fingerprints of a host key: digests of its SSH wire encoding, lowercase hexadecimal
// without separators. Empty when unknown (or, as expectations, not set).
struct HostKeyFingerprints {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

struct HostKey {
  std::string type;  // the key's algorithm name, as "ssh-ed25519" or "ssh-rsa"
  HostKeyFingerprints fingerprints;
};

struct ConnectOptions {
  std::string address;  // "host:port" ("[v6-address]:port" for IPv6); the port is required
  std::string user;
  std::string password;          // offered first when not empty
  PrivateKey key;                // offered after the password when not empty
  HostKeyFingerprints expected;  // compared without regard to letter case
};

// Guards the reads and writes of an SFTP channel against a server that stays connected
// but stops answering, and lets a halt end a wait: a watchdog thread looks at a waiting
// read or write every kGuardPeriod and, when the guard says so, shuts the connection's
// socket down, which ends the wait at once with the guard's reason as the error. The
// connection is unusable afterwards.
struct ChannelGuard {
  // A read or write that waits this long without a byte moving fails. Zero: no limit.
  std::chrono::milliseconds inactivity_timeout{0};
  // Asked while a read or write waits; a non-empty answer ends the wait with that text
  // as the error. Called on the watchdog thread, so it must be thread-safe.
  std::function<std::string()> interrupted;
};

// How often the guard looks at a waiting read or write (the latency of a halt).
inline constexpr std::chrono::milliseconds kGuardPeriod{100};

class SshConnection {
 public:
  SshConnection();
  ~SshConnection();  // disconnects
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Dials, checks the host key and authenticates: a password when given, then the key
  // when given, each only while the server has not yet accepted. Errors: kDial (address,
  // TCP, handshake), kHostKeyRefused, kAuthentication.
  // REQUIRES: called once.
  Status Connect(const ConnectOptions& options);

  // The server's host key, known once the key exchange completed (also after a refusal).
  const HostKey& host_key() const;
  // The authentication banner the server sent, as sent; empty when none came.
  const std::string& banner() const;
  // The key-exchange method agreed with the server; empty before.
  std::string key_exchange() const;
  // This side's TCP port of the connection, while connected.
  std::optional<int> local_port() const;

  // Opens a session channel and starts the "sftp" subsystem on it. The channel stays
  // usable until it is closed or the connection is closed; `guard` watches its reads and
  // writes.
  // REQUIRES: Connect succeeded.
  Result<std::unique_ptr<SftpTransport>> OpenSftpChannel(ChannelGuard guard = {});

  // Ends the connection (and any open channel). Disconnecting twice is harmless.
  Status Disconnect();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Splits "host:port"; kDial errors for a missing or invalid port.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

}  // namespace ombrix::remote::sftp

// Where the real servers of tests/peers/ are, and whether they run. A test that needs a
// peer calls OMBRIX_REQUIRE_PEER(peer) first: a missing peer skips the test, unless
// OMBRIX_PEERS=1 (set by scripts/test.sh, which starts the peers), where it fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ombrix::testing {

inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

inline bool PeersRequired() { return EnvOr("OMBRIX_PEERS", "0") == "1"; }

// True when something on 127.0.0.1:`port` answers with a line starting with `greeting`
// within a second.
inline bool LoopbackServerGreets(int port, const std::string& greeting) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    while (got.size() < greeting.size() && ::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.rfind(greeting, 0) == 0;
}

// The OpenSSH server of tests/peers/sshd.sh.
struct SshdPeer {
  std::filesystem::path dir;  // its state: client keys, banner.txt, host_*.pub, known_hosts
  int port = 2222;
  std::string address;  // "127.0.0.1:port"
  std::string password_user = "sftppw";
  std::string password = "Passw0rd!";
  std::string key_user = "sftpkey";  // authorised key: dir/client_rsa (OpenSSH) = client_rsa.pem (PEM)
  bool running = false;

  std::filesystem::path home(const std::string& user) const { return dir / "home" / user; }
};

inline SshdPeer FindSshdPeer() {
  SshdPeer peer;
  std::string home = EnvOr("PEERS_HOME", "/tmp/ombrix-peers");
  peer.dir = EnvOr("SSHD_DIR", home + "/run/sshd");
  peer.port = std::atoi(EnvOr("SSHD_PORT", "2222").c_str());
  peer.address = "127.0.0.1:" + std::to_string(peer.port);
  peer.running =
      std::filesystem::exists(peer.dir / "client_rsa") && LoopbackServerGreets(peer.port, "SSH-2.0-");
  return peer;
}

// The FTP servers of tests/peers/ftp-*.sh. Each has a plain port that also accepts AUTH
// TLS; vsftpd and pyftpdlib also listen for implicit FTPS, and pyftpdlib runs a third
// listener that refuses EPSV. All use the self-signed certificate `cert` (CN localhost,
// subject names localhost and 127.0.0.1).
struct FtpPeer {
  std::string name;           // "vsftpd", "pure-ftpd", "pyftpdlib"
  std::filesystem::path dir;  // its state: cert.pem, logs
  int port = 0;
  std::string address;           // "127.0.0.1:port": plain FTP and explicit FTPS
  int implicit_port = 0;         // 0 when the server has no implicit FTPS
  std::string implicit_address;  // empty then
  int no_epsv_port = 0;          // a listener that answers EPSV with an error; 0 when none
  std::string user;
  std::string password = "Passw0rd!";
  std::filesystem::path cert;
  std::filesystem::path local_home;  // the login folder on this machine's disk
  std::string remote_home;           // the login folder as the server names it
  bool running = false;
};

// True when 127.0.0.1:`port` accepts a TCP connection.
inline bool LoopbackPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

inline FtpPeer MakeFtpPeer(const std::string& name, const char* dir_var, const std::string& run_name,
                           const char* port_var, int port, const char* implicit_var, int implicit_port) {
  FtpPeer peer;
  peer.name = name;
  std::string home = EnvOr("PEERS_HOME", "/tmp/ombrix-peers");
  peer.dir = EnvOr(dir_var, home + "/run/" + run_name);
  peer.port = std::atoi(EnvOr(port_var, std::to_string(port)).c_str());
  peer.address = "127.0.0.1:" + std::to_string(peer.port);
  if (implicit_var != nullptr) {
    peer.implicit_port = std::atoi(EnvOr(implicit_var, std::to_string(implicit_port)).c_str());
    peer.implicit_address = "127.0.0.1:" + std::to_string(peer.implicit_port);
  }
  peer.cert = peer.dir / "cert.pem";
  peer.local_home = peer.dir / "home";
  peer.running = std::filesystem::exists(peer.cert) && LoopbackServerGreets(peer.port, "220") &&
                 (peer.implicit_port == 0 || LoopbackPortOpen(peer.implicit_port));
  return peer;
}

// vsftpd: no MLSD; requires TLS session reuse on data connections; users land in their
// home folder, named by its absolute path.
inline FtpPeer FindVsftpdPeer() {
  FtpPeer peer =
      MakeFtpPeer("vsftpd", "VSFTPD_DIR", "vsftpd", "VSFTPD_PORT", 2121, "VSFTPD_IMPLICIT_PORT", 9901);
  peer.user = EnvOr("VSFTPD_USER", "ftpuser");
  peer.remote_home = peer.local_home.string();
  return peer;
}

// pure-ftpd: MLSD, MFMT, PRET; no implicit FTPS; the virtual user is shut in its home "/".
inline FtpPeer FindPureFtpdPeer() {
  FtpPeer peer = MakeFtpPeer("pure-ftpd", "PUREFTPD_DIR", "pureftpd", "PUREFTPD_PORT", 2122, nullptr, 0);
  peer.user = EnvOr("PUREFTPD_USER", "ftpv");
  peer.remote_home = "/";
  return peer;
}

// pyftpdlib: MLSD, MFMT; its root "/" is the home folder.
inline FtpPeer FindPyftpdlibPeer() {
  FtpPeer peer =
      MakeFtpPeer("pyftpdlib", "PYFTPD_DIR", "pyftpdlib", "PYFTPD_PORT", 2123, "PYFTPD_IMPLICIT_PORT", 9903);
  peer.user = EnvOr("PYFTPD_USER", "ftpuser");
  peer.remote_home = "/";
  peer.no_epsv_port = std::atoi(EnvOr("PYFTPD_NOEPSV_PORT", "2124").c_str());
  if (peer.running && !LoopbackServerGreets(peer.no_epsv_port, "220")) peer.running = false;
  return peer;
}

// The PostgreSQL server of tests/peers/postgresql.sh (it sends no greeting: a pid file and
// an accepted connection tell that it runs).
struct PostgresPeer {
  int port = 5433;
  std::string user = "mft";
  std::string password = "Passw0rd";
  std::string database = "mftdb";
  bool running = false;

  std::string url() const {
    return "postgres://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/" + database +
           "?sslmode=disable";
  }
};

inline PostgresPeer FindPostgresPeer() {
  PostgresPeer peer;
  const std::filesystem::path dir =
      EnvOr("PG_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/postgresql");
  peer.port = std::atoi(EnvOr("PG_PORT", "5433").c_str());
  bool accepted = false;
  if (int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(peer.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
  }
  peer.running = std::filesystem::exists(dir / "pid") && accepted;
  return peer;
}

// An SMTP server of tests/peers/smtp.sh (smtp-server) or smtp-aiosmtpd.sh (aiosmtpd). Each
// stores what it accepts as mail/<n>.eml with mail/<n>.json (the envelope) and uses the
// self-signed certificate `cert` (CN localhost, names localhost and 127.0.0.1).
struct SmtpPeer {
  std::string name;
  std::filesystem::path dir;
  int starttls_port = 0;  // plain, STARTTLS offered, AUTH only after it
  int open_port = 0;      // plain only, no STARTTLS and no AUTH; 0 when the server has none
  int smtps_port = 0;     // implicit TLS on 465; 0 when the server has none
  bool login_required = true;
  std::string user = "mft";
  std::string password = "Passw0rd";
  std::filesystem::path cert;
  bool running = false;
};

// smtp-server: login required; also listens on 465 (implicit TLS) and on a plain-only port.
inline SmtpPeer FindSmtpServerPeer() {
  SmtpPeer peer;
  peer.name = "smtp-server";
  peer.dir = EnvOr("SMTP_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/smtp");
  peer.starttls_port = std::atoi(EnvOr("SMTP_PORT", "2525").c_str());
  peer.open_port = std::atoi(EnvOr("SMTP_OPEN_PORT", "2527").c_str());
  peer.smtps_port = std::atoi(EnvOr("SMTP_SMTPS_PORT", "465").c_str());
  peer.cert = peer.dir / "cert.pem";
  peer.running = std::filesystem::exists(peer.cert) && LoopbackServerGreets(peer.starttls_port, "220") &&
                 LoopbackServerGreets(peer.open_port, "220") && LoopbackPortOpen(peer.smtps_port);
  return peer;
}

// aiosmtpd: login optional (a wrong one is refused).
inline SmtpPeer FindAiosmtpdPeer() {
  SmtpPeer peer;
  peer.name = "aiosmtpd";
  peer.dir = EnvOr("AIOSMTP_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/aiosmtpd");
  peer.starttls_port = std::atoi(EnvOr("AIOSMTP_PORT", "2526").c_str());
  peer.login_required = false;
  peer.cert = peer.dir / "cert.pem";
  peer.running = std::filesystem::exists(peer.cert) && LoopbackServerGreets(peer.starttls_port, "220");
  return peer;
}

// True when 127.0.0.1:`port` accepts a connection and `pid_file` exists: a database peer
// that sends no greeting we could check.
inline bool DatabasePeerRunning(const std::filesystem::path& pid_file, int port) {
  return std::filesystem::exists(pid_file) && LoopbackPortOpen(port);
}

// The MariaDB server of tests/peers/mariadb.sh (TCP and a unix socket).
struct MariadbPeer {
  int port = 3307;
  std::string socket;  // the server's unix socket
  std::string user = "mft";
  std::string password = "Passw0rd";
  std::string database = "mftdb";
  bool running = false;

  // The mysql driver's data source name, user:password@tcp(127.0.0.1:port)/db?params.
  std::string dsn(const std::string& params = "") const {
    return user + ":" + password + "@tcp(127.0.0.1:" + std::to_string(port) + ")/" + database +
           (params.empty() ? "" : "?" + params);
  }
};

inline MariadbPeer FindMariadbPeer() {
  MariadbPeer peer;
  const std::filesystem::path dir =
      EnvOr("MDB_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/mariadb");
  peer.port = std::atoi(EnvOr("MDB_PORT", "3307").c_str());
  peer.socket = (dir / "mysqld.sock").string();
  peer.running = DatabasePeerRunning(dir / "pid", peer.port);
  return peer;
}

// The Firebird server of tests/peers/firebird.sh; `dir` holds its database files.
struct FirebirdPeer {
  int port = 3051;
  std::filesystem::path dir;
  std::string user = "MFT";
  std::string password = "Passw0rd";
  bool running = false;

  // The firebirdsql driver's connection string for the database file `file` in `dir`.
  std::string dsn(const std::string& file = "mftdb.fdb", const std::string& params = "") const {
    return user + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/" + (dir / file).string() +
           (params.empty() ? "" : "?" + params);
  }
};

inline FirebirdPeer FindFirebirdPeer() {
  FirebirdPeer peer;
  peer.dir = EnvOr("FB_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/firebird");
  peer.port = std::atoi(EnvOr("FB_PORT", "3051").c_str());
  peer.running = DatabasePeerRunning(peer.dir / "pid", peer.port);
  return peer;
}

// The stand-in of Couchbase's query service of tests/peers/n1ql-standin.sh (not Couchbase).
struct N1qlStandin {
  int port = 18093;
  std::string user = "mft";
  std::string password = "Passw0rd";
  bool running = false;

  std::string url() const { return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port); }
};

inline N1qlStandin FindN1qlStandin() {
  N1qlStandin peer;
  const std::filesystem::path dir =
      EnvOr("N1QL_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/n1ql-standin");
  peer.port = std::atoi(EnvOr("N1QL_PORT", "18093").c_str());
  peer.running = DatabasePeerRunning(dir / "pid", peer.port);
  return peer;
}

// The stand-in of BigQuery's REST API of tests/peers/bigquery-standin.sh (not Google's
// service): project ombrix-test, dataset mftdata in location EU, pages of 3 rows.
struct BigQueryStandin {
  int port = 19050;
  std::filesystem::path dir;  // service-account.json: a key file whose token_uri is the stand-in
  bool running = false;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string key_file() const { return (dir / "service-account.json").string(); }
  // The bigquery driver's connection string for `path` ("ombrix-test/EU/mftdata"), with the
  // stand-in's key file unless `key` is false.
  std::string dsn(const std::string& path = "ombrix-test/EU/mftdata", bool key = true) const {
    return "bigquery://" + path + "?endpoint=" + endpoint() + (key ? "&credentials_file=" + key_file() : "");
  }
};

inline BigQueryStandin FindBigQueryStandin() {
  BigQueryStandin peer;
  peer.dir = EnvOr("BQ_STANDIN_DIR", EnvOr("PEERS_HOME", "/tmp/ombrix-peers") + "/run/bigquery-standin");
  peer.port = std::atoi(EnvOr("BQ_STANDIN_PORT", "19050").c_str());
  peer.running = DatabasePeerRunning(peer.dir / "pid", peer.port);
  return peer;
}

}  // namespace ombrix::testing

// Skips (or, with OMBRIX_PEERS=1, fails) the current test when `peer` is not running.
#define OMBRIX_REQUIRE_PEER(peer)                                                                \
  do {                                                                                           \
    if (!(peer).running) {                                                                       \
      if (::ombrix::testing::PeersRequired()) {                                                  \
        GTEST_FAIL() << "test peer not running; start it with: bash tests/peers/peers.sh start"; \
      } else {                                                                                   \
        GTEST_SKIP() << "test peer not running (bash tests/peers/peers.sh start)";               \
      }                                                                                          \
    }                                                                                            \
  } while (0)

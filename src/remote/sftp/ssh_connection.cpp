/*
 * Opens an SSH connection through libssh, checks the server's key against the expected
 * fingerprints, logs in, and offers the sftp channel as a byte stream. Connect has to succeed
 * before OpenSftpChannel, and one connection object dials only once. The libssh handles live in a
 * Core shared by the connection and its transport, so disconnecting ends the channel for both. A
 * transport with a guard also runs a watchdog thread, which shares the waiting flag, the progress
 * time and the cut reason with the thread that reads and writes.
 */
#include "remote/sftp/ssh_connection.h"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::remote::sftp {

// The libssh session, shared by the connection and its open channel so that neither
// outlives the other's handles.
struct SshConnection::Core {
  // Stays set after a disconnect, which is how Connect recognises a used object.
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  // True from the end of the SSH handshake, before the host key check and the login, until
  // Disconnect. Failed checks therefore have to call Disconnect, or a channel could be opened on a
  // connection that was refused.
  bool connected = false;
  HostKey host_key;
  std::string banner;

  // The channel belongs to the session, so it has to be released before the session is freed.
  ~Core() {
    CloseChannel();
    if (session) {
      if (connected) ssh_disconnect(session);
      ssh_free(session);
    }
  }
  std::string Error() const { return session ? ssh_get_error(session) : "no SSH session"; }
  // End-of-file and close messages are sent only while the connection is up; the handle is freed
  // either way. The null left behind makes a second call do nothing and tells the transport that
  // its channel is gone.
  void CloseChannel() {
    if (!channel) return;
    if (connected && ssh_channel_is_open(channel)) {
      ssh_channel_send_eof(channel);
      ssh_channel_close(channel);
    }
    ssh_channel_free(channel);
    channel = nullptr;
  }
};

namespace {

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// An empty result means the digest failed. It cannot match an expected fingerprint, since
// CheckHostKey skips empty expected values.
std::string Digest(const EVP_MD* md, const std::vector<unsigned char>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return {};
  return Hex(out, size);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, hence the casts to unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The server's key: its wire encoding, the algorithm name it starts with, and digests.
Result<HostKey> ReadHostKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) {
    return Status(Errc::kDial,
                  "could not read the server's host key: " + std::string(ssh_get_error(session)));
  }
  char* base64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  if (exported != SSH_OK) return Status(Errc::kDial, "could not encode the server's host key");
  std::string text(base64);
  ssh_string_free_char(base64);
  // Four base64 characters carry three bytes, so this holds the full decoded length with a little
  // to spare.
  std::vector<unsigned char> blob(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Status(Errc::kDial, "could not decode the server's host key");
  // EVP_DecodeBlock counts padding as decoded zero bytes: eight characters ending in "==" report 6
  // bytes, of which 4 are real. The surplus must go before hashing, or the fingerprints would not
  // match those other tools show.
  std::size_t padding = static_cast<std::size_t>(
      std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  blob.resize(static_cast<std::size_t>(n) - padding);
  HostKey host;
  // The key blob opens with a 32-bit length and the algorithm name, for example 00 00 00 0b and
  // then "ssh-ed25519". If the length does not fit the blob, the type stays empty and the key is
  // still fingerprinted.
  if (blob.size() >= 4) {
    std::size_t length =
        (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) | blob[3];
    if (length <= blob.size() - 4) host.type.assign(reinterpret_cast<const char*>(blob.data()) + 4, length);
  }
  host.fingerprints = {Digest(EVP_md5(), blob), Digest(EVP_sha1(), blob), Digest(EVP_sha256(), blob)};
  return host;
}

// Each fingerprint that is set must match, and empty ones are skipped. With none set the key is
// refused, and the message gives the SHA-256 value so that the user can compare it and set it.
Status CheckHostKey(const HostKey& key, const HostKeyFingerprints& expected) {
  std::pair<const std::string*, const std::string*> pairs[] = {
      {&expected.md5, &key.fingerprints.md5},
      {&expected.sha1, &key.fingerprints.sha1},
      {&expected.sha256, &key.fingerprints.sha256},
  };
  const char* names[] = {"MD5", "SHA-1", "SHA-256"};
  bool any = false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (pairs[i].first->empty()) continue;
    any = true;
    if (!EqualsIgnoringCase(*pairs[i].first, *pairs[i].second)) {
      return Status(Errc::kHostKeyRefused, "host key refused: the server's " + key.type + " key has " +
                                               names[i] + " fingerprint " + *pairs[i].second + ", expected " +
                                               *pairs[i].first);
    }
  }
  if (!any) {
    return Status(Errc::kHostKeyRefused, "host key refused: no expected fingerprint is set; the server's " +
                                             key.type + " key has SHA-256 fingerprint " +
                                             key.fingerprints.sha256);
  }
  return Status();
}

// A connection that stops answering would otherwise block a transfer for good: TCP
// keep-alive probes turn a silently dead peer into an error after a few minutes.
void EnableKeepAlive(socket_t fd) {
  // Probing starts after 60 s of silence and gives up after 8 unanswered probes 15 s apart, so a
  // dead peer is noticed after about 60 + 8 * 15 = 180 s.
  int on = 1, idle = 60, interval = 15, count = 8;
  // Results are ignored on purpose of the flow: a system that refuses an option still has a
  // working connection, only without that probe setting.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Status Configure(ssh_session session, const std::string& host, int port, const std::string& user) {
  int verbosity = SSH_LOG_NOLOG, no = 0, yes = 1;
  unsigned int port_number = static_cast<unsigned int>(port);
  // The user's ~/.ssh/config and known_hosts must not change what this client does.
  bool configured = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_PORT, &port_number) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchangePreference) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes) == SSH_OK;
  // The chain above stops at the first option refused, so the error text read here belongs to that
  // option.
  if (!configured)
    return Status(Errc::kDial, "could not configure the SSH client: " + std::string(ssh_get_error(session)));
  return Status();
}

std::string JoinMethods(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

Status Authenticate(ssh_session session, const ConnectOptions& options) {
  // "none" first: some servers need no more, and it is when OpenSSH sends its banner.
  int rc = ssh_userauth_none(session, nullptr);
  std::vector<std::string> tried;
  // Both a refusal and a partial success lead on to the next method, so a server that demands a
  // password and then a key is served too. SSH_AUTH_ERROR means the exchange itself broke, and
  // further attempts are skipped.
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && !options.password.empty()) {
    tried.push_back("password");
    rc = ssh_userauth_password(session, nullptr, options.password.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && !options.key.empty()) {
    tried.push_back("publickey");
    rc = ssh_userauth_publickey(session, nullptr, options.key.get());
  }
  if (rc == SSH_AUTH_SUCCESS) return Status();
  if (rc == SSH_AUTH_ERROR) {
    return Status(Errc::kAuthentication, "authentication failed: " + std::string(ssh_get_error(session)));
  }
  // Only the "none" request was made, so the message points to the missing credentials and not to
  // a refusal.
  if (tried.empty()) {
    return Status(Errc::kAuthentication, "authentication failed for user " + options.user +
                                             ": neither a password nor a key was given");
  }
  return Status(Errc::kAuthentication, "authentication failed for user " + options.user +
                                           ": the server refused " + JoinMethods(tried));
}

// An SFTP transport over a libssh channel. The session is blocking, so a read waits
// until data arrives, the channel ends or the connection fails; a dropped connection
// ends the wait with an error. With a guard, a watchdog thread ends a read or write that
// waits too long without progress, or while the guard reports an interruption, by
// shutting the socket down (see ChannelGuard).
class SshChannelTransport final : public SftpTransport {
 public:
  SshChannelTransport(std::shared_ptr<SshConnection::Core> core, ChannelGuard guard)
      : core_(std::move(core)), guard_(std::move(guard)), socket_(ssh_get_fd(core_->session)) {
    // Without a time limit or an interruption callback there is nothing to watch, and no thread is
    // started. The thread starts in the constructor body, when all members it uses have been
    // initialised.
    if (guard_.inactivity_timeout.count() > 0 || guard_.interrupted) {
      watchdog_ = std::thread([this] { Watch(); });
    }
  }
  ~SshChannelTransport() override { (void)Close(); }

  IoResult ReadSome(std::span<char> buffer) override {
    // The connection may have been disconnected while this transport lives on; the shared Core
    // then has no channel.
    if (!core_ || !core_->channel) return {0, "the SSH channel is closed"};
    Waiting waiting(*this);
    // The cap of 8 MiB keeps the byte count within the int that libssh returns.
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 8u << 20));
    int n = ssh_channel_read(core_->channel, buffer.data(), size, 0);
    // The cut reason is checked before the result, because the shutdown by the watchdog surfaces
    // as a plain libssh error or an end of stream, which would hide the real cause.
    if (std::string cut = CutReason(); !cut.empty()) return {0, cut};
    if (n == SSH_ERROR) return {0, core_->Error()};
    return {static_cast<std::size_t>(n)};  // 0: the server ended the channel
  }

  IoStatus WriteAll(std::span<const char> data) override {
    if (!core_ || !core_->channel) return {"the SSH channel is closed"};
    Waiting waiting(*this);
    while (!data.empty()) {
      // Small slices let the guard see progress while a slow link drains a large write.
      auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kWriteSlice));
      // libssh may take fewer bytes than offered, so the loop advances by what was taken. A write
      // of 100 KiB goes out as three slices of 32 KiB and one of 4 KiB if each is taken whole.
      int n = ssh_channel_write(core_->channel, data.data(), size);
      if (std::string cut = CutReason(); !cut.empty()) return {cut};
      if (n == SSH_ERROR) return {core_->Error()};
      if (n == 0 && !ssh_channel_is_open(core_->channel)) return {"the SSH channel was closed by the server"};
      data = data.subspan(static_cast<std::size_t>(n));
      waiting.Progress();
    }
    return {};
  }

  IoStatus Close() override {
    // The watchdog is joined before the channel and the Core are released, so it cannot shut down
    // a socket whose descriptor has already been given up here.
    StopWatchdog();
    if (!core_) return {};
    core_->CloseChannel();
    core_.reset();
    return {};
  }

 private:
  static constexpr std::size_t kWriteSlice = std::size_t{32} * 1024;
  using Clock = std::chrono::steady_clock;

  // Marks a read or write in progress for the watchdog.
  class Waiting {
   public:
    explicit Waiting(SshChannelTransport& t) : t_(t) {
      // The time is refreshed before the flag is raised; in the other order the watchdog could
      // pair the flag with the time of an older call and cut a fresh one. Time spent between calls
      // does not count as inactivity.
      Progress();
      t_.waiting_.store(true);
    }
    ~Waiting() { t_.waiting_.store(false); }
    void Progress() { t_.last_progress_.store(Clock::now().time_since_epoch().count()); }

   private:
    SshChannelTransport& t_;
  };

  std::string CutReason() {
    std::lock_guard lock(mutex_);
    return cut_reason_;
  }

  // Runs on the watchdog thread and holds mutex_ except while it sleeps in wait_for. The
  // interruption callback is therefore called under the lock, and a slow one delays the reader or
  // writer in CutReason. A callback that used this transport would deadlock.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kGuardPeriod);
      // Nothing is judged while no call is waiting, and a connection is cut only once: the first
      // reason stays and is returned by later reads and writes.
      if (stopping_ || !waiting_.load() || !cut_reason_.empty()) continue;
      std::string reason = guard_.interrupted ? guard_.interrupted() : std::string();
      // The atomic holds bare clock ticks, which are turned back into a time point to measure the
      // idle time.
      auto idle = Clock::now() - Clock::time_point(Clock::duration(last_progress_.load()));
      if (reason.empty() && guard_.inactivity_timeout.count() > 0 && idle >= guard_.inactivity_timeout) {
        reason = "the server sent nothing for " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::seconds>(guard_.inactivity_timeout).count()) +
                 " s (inactivity time-out)";
      }
      if (reason.empty()) continue;
      // The reason is stored before the shutdown and under the lock, so the call that wakes up
      // finds it.
      cut_reason_ = std::move(reason);
      // The blocked libssh call wakes up to a closed connection and returns an error.
      ::shutdown(socket_, SHUT_RDWR);
    }
  }

  void StopWatchdog() {
    // A transport without a watchdog, or one already closed, has no thread to join, which lets
    // Close and then the destructor both come through here.
    if (!watchdog_.joinable()) return;
    {
      // Setting the flag under the mutex keeps the notification from falling between the
      // watchdog's test of the flag and its wait.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
  }

  std::shared_ptr<SshConnection::Core> core_;
  ChannelGuard guard_;
  socket_t socket_;
  std::atomic<bool> waiting_{false};
  std::atomic<Clock::rep> last_progress_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string cut_reason_;  // why the watchdog ended the connection
  std::thread watchdog_;
};

}  // namespace

// Splits at the last colon: "example.org:22" gives "example.org" and 22, and "[::1]:22" gives
// "::1" and 22. A bare "::1" is refused, since its last group could be taken for a port.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Status(Errc::kDial, "address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon), port_text = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) {  // IPv6 needs brackets to tell the port apart
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
      return Status(Errc::kDial, "address " + std::string(address) + ": too many colons in address");
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  // The number must use up the whole text, so "22x" is refused, as are an empty port, 0 and 65536.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return Status(Errc::kDial,
                  "address " + std::string(address) + ": invalid port \"" + std::string(port_text) + "\"");
  }
  if (host.empty()) return Status(Errc::kDial, "address " + std::string(address) + ": missing host");
  return std::pair(std::string(host), port);
}

SshConnection::SshConnection() : core_(std::make_shared<Core>()) {}

// A transport may still hold the Core, so the disconnect is explicit here; later reads and writes
// then report a closed channel.
SshConnection::~SshConnection() { (void)Disconnect(); }

const HostKey& SshConnection::host_key() const { return core_->host_key; }

const std::string& SshConnection::banner() const { return core_->banner; }

std::string SshConnection::key_exchange() const {
  if (!core_->connected) return {};
  const char* name = ssh_get_kex_algo(core_->session);
  return name ? name : "";
}

std::optional<int> SshConnection::local_port() const {
  if (!core_->connected) return std::nullopt;
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(ssh_get_fd(core_->session), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  // The port is stored in network byte order, which ntohs converts for the caller.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return std::nullopt;
}

Status SshConnection::Connect(const ConnectOptions& options) {
  Result<std::pair<std::string, int>> endpoint = SplitHostPort(options.address);
  if (!endpoint.ok()) return endpoint.status();
  Core& core = *core_;
  // A malformed address returns before this point and leaves the object usable, whereas a failed
  // dial uses it up.
  if (core.session)
    return Status(Errc::kInvalidArgument, "this SSH connection was used before; make a new one");
  core.session = ssh_new();
  if (!core.session) return Status(Errc::kDial, "could not create an SSH session");
  if (Status configured = Configure(core.session, endpoint->first, endpoint->second, options.user);
      !configured.ok()) {
    return configured;
  }
  if (ssh_connect(core.session) != SSH_OK) {
    return Status(Errc::kDial, "could not connect to " + options.address + ": " + core.Error());
  }
  // Set at once, so that the Disconnect on each failure path below really ends the session.
  core.connected = true;
  EnableKeepAlive(ssh_get_fd(core.session));

  Result<HostKey> key = ReadHostKey(core.session);
  if (!key.ok()) {
    (void)Disconnect();
    return key.status();
  }
  // Stored before it is judged, so host_key() can still show the key of a server that was refused.
  core.host_key = std::move(key).value();
  // This has to come before Authenticate: no password may go to a server whose key did not match.
  if (Status accepted = CheckHostKey(core.host_key, options.expected); !accepted.ok()) {
    (void)Disconnect();
    return accepted;
  }

  Status authenticated = Authenticate(core.session, options);
  // Fetched whether or not the login worked, and before a failed one disconnects. libssh hands
  // over the string, so it is copied and freed.
  if (char* banner = ssh_get_issue_banner(core.session)) {
    core.banner = banner;
    ssh_string_free_char(banner);
  }
  if (!authenticated.ok()) (void)Disconnect();
  return authenticated;
}

Result<std::unique_ptr<SftpTransport>> SshConnection::OpenSftpChannel(ChannelGuard guard) {
  Core& core = *core_;
  if (!core.connected) return Status(Errc::kClosed, "the SSH connection is not open");
  if (core.channel)
    return Status(Errc::kInvalidArgument, "an SFTP channel is already open on this connection");
  core.channel = ssh_channel_new(core.session);
  if (!core.channel) return Status(Errc::kConnection, "could not create an SSH channel: " + core.Error());
  if (ssh_channel_open_session(core.channel) != SSH_OK) {
    // The error text is taken before CloseChannel, whose own libssh calls could replace it.
    Status failed(Errc::kConnection, "could not open an SSH session channel: " + core.Error());
    core.CloseChannel();
    return failed;
  }
  if (ssh_channel_request_subsystem(core.channel, "sftp") != SSH_OK) {
    Status failed(Errc::kConnection, "the server refused the sftp subsystem: " + core.Error());
    core.CloseChannel();
    return failed;
  }
  // Sharing core_ keeps the session and channel handles alive for the transport even if the
  // connection object goes first.
  return std::unique_ptr<SftpTransport>(std::make_unique<SshChannelTransport>(core_, std::move(guard)));
}

// The session is disconnected but not freed; Core's destructor does that when its last owner lets
// go. A repeated call finds no channel and no connection and changes nothing.
Status SshConnection::Disconnect() {
  Core& core = *core_;
  core.CloseChannel();
  if (core.connected) {
    ssh_disconnect(core.session);
    core.connected = false;
  }
  return Status();
}

}  // namespace ombrix::remote::sftp

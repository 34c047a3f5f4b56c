// Shared pieces of the SFTP tests: running key tools, the host-key oracle, connecting to
// the OpenSSH peer, scratch folders on it and cutting a connection from the server side.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "remote/sftp/sftp_session.h"
#include "remote/sftp/ssh_connection.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::testing {

namespace sftp = ombrix::remote::sftp;

// Runs a tool (ssh-keygen, puttygen) and expects it to succeed.
inline void RunTool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  ProcessResult result = RunProcess(args, cwd);
  ASSERT_EQ(result.exit_code, 0) << args[0] << ": " << result.err << result.out;
}

inline std::string HexOf(const unsigned char* bytes, unsigned size) {
  std::string out;
  char digits[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

// The type and fingerprints of the public key in an OpenSSH ".pub" file, computed here
// independently of the code under test.
inline sftp::HostKey HostKeyFromPubFile(const std::filesystem::path& pub) {
  std::istringstream line(ReadFile(pub));
  std::string type, base64;
  line >> type >> base64;
  std::vector<unsigned char> blob(base64.size());
  int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  std::size_t padding = 0;
  while (padding < base64.size() && base64[base64.size() - 1 - padding] == '=') ++padding;
  blob.resize(static_cast<std::size_t>(n) - padding);
  auto digest = [&](const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(blob.data(), blob.size(), out, &size, md, nullptr);
    return HexOf(out, size);
  };
  return {type, {digest(EVP_md5()), digest(EVP_sha1()), digest(EVP_sha256())}};
}

// The host key the peer presents to this client (libssh prefers Ed25519).
inline sftp::HostKey PeerHostKey(const SshdPeer& peer) {
  return HostKeyFromPubFile(peer.dir / "host_ed25519.pub");
}

inline sftp::ConnectOptions PeerOptions(const SshdPeer& peer, const std::string& user) {
  sftp::ConnectOptions options;
  options.address = peer.address;
  options.user = user;
  options.expected.sha256 = PeerHostKey(peer).fingerprints.sha256;
  return options;
}

inline sftp::ConnectOptions PasswordOptions(const SshdPeer& peer) {
  sftp::ConnectOptions options = PeerOptions(peer, peer.password_user);
  options.password = peer.password;
  return options;
}

// An SSH connection with an SFTP session on it.
struct SftpClientPair {
  sftp::SshConnection ssh;
  std::unique_ptr<sftp::SftpSession> sftp;
};

inline sftp::Status OpenSftp(SftpClientPair& client, const sftp::ConnectOptions& options,
                             sftp::ChannelGuard guard = {}) {
  if (sftp::Status connected = client.ssh.Connect(options); !connected.ok()) return connected;
  auto channel = client.ssh.OpenSftpChannel(std::move(guard));
  if (!channel.ok()) return channel.status();
  auto session = sftp::SftpSession::Start(std::move(channel).value());
  if (!session.ok()) return session.status();
  client.sftp = std::move(session).value();
  return {};
}

// A fresh folder in the password user's home, owned by that user, removed afterwards.
class RemoteScratch {
 public:
  explicit RemoteScratch(const SshdPeer& peer) {
    static std::atomic<int> counter{0};
    path_ =
        peer.home(peer.password_user) / ("t" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    Own(path_, peer.password_user);
    user_ = peer.password_user;
  }
  ~RemoteScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RemoteScratch(const RemoteScratch&) = delete;
  RemoteScratch& operator=(const RemoteScratch&) = delete;

  // The absolute path, as the server sees it too (the peer does not chroot).
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // A file made on the server's disk directly, owned by the user like its new folders.
  std::filesystem::path Put(const std::string& name, const std::string& content) const {
    std::filesystem::path file = path_ / name;
    MakeFolder(file.parent_path().lexically_relative(path_).string());
    std::ofstream(file, std::ios::binary) << content;
    Own(file, user_);
    return file;
  }
  std::filesystem::path MakeFolder(const std::string& name) const {
    std::filesystem::path folder = path_;
    for (const auto& part : std::filesystem::path(name)) {
      if (part == ".") continue;
      folder /= part;
      if (std::filesystem::create_directory(folder)) Own(folder, user_);
    }
    return folder;
  }

  static void Own(const std::filesystem::path& path, const std::string& user) {
    if (passwd* pw = ::getpwnam(user.c_str())) (void)::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }

 private:
  std::filesystem::path path_;
  std::string user_;
};

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The server processes that serve the client connection from local port `client_port`
// to 127.0.0.1:`server_port`.
inline std::vector<pid_t> ServerSideOf(int client_port, int server_port) {
  char wanted_local[32], wanted_remote[32];
  std::snprintf(wanted_local, sizeof wanted_local, "0100007F:%04X", server_port);
  std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", client_port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (local == wanted_local && remote == wanted_remote) inode = node;
  }
  std::vector<pid_t> found;
  if (inode.empty()) return found;
  std::string target = "socket:[" + inode + "]";
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec).string() == target) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Kills the server side of a connection, the way a crash or a dropped link ends it.
// Returns how many processes were killed.
inline int KillServerSideOf(int client_port, int server_port) {
  int killed = 0;
  for (pid_t pid : ServerSideOf(client_port, server_port)) killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  return killed;
}

// The local ports of this process's TCP connections to 127.0.0.1:`server_port`.
inline std::vector<int> OwnPortsTo(int server_port) {
  std::vector<std::string> own;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    if (link.starts_with("socket:[")) own.push_back(link.substr(8, link.size() - 9));
  }
  char wanted_remote[32];
  std::snprintf(wanted_remote, sizeof wanted_remote, "0100007F:%04X", server_port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  std::vector<int> ports;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (remote != wanted_remote || std::find(own.begin(), own.end(), node) == own.end()) continue;
    ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// Keeps the server side of one connection stopped (connected but silent) while it lives.
class StoppedServer {
 public:
  StoppedServer(int client_port, int server_port) : pids_(ServerSideOf(client_port, server_port)) {
    for (pid_t pid : pids_) (void)::kill(pid, SIGSTOP);
  }
  ~StoppedServer() {
    for (pid_t pid : pids_) (void)::kill(pid, SIGCONT);
  }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  std::size_t stopped() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace ombrix::testing

// OpenPGP is our own packet layer on OpenSSL and zlib rather than a packaged OpenPGP
// library: the key files are bare key packets without user IDs or signatures, which
// librnp and GnuPG (and so gpgme) refuse to import, and messages use the armor block type
// "Message", which they do not write. Those shapes are what existing key and message
// files hold, so they are kept; the packets needed are few (library/openpgp/).
#include "library/openpgp/pgp_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/job_record.h"
#include "core/unique_fd.h"
#include "library/openpgp/armor.h"
#include "library/openpgp/gzip.h"
#include "library/openpgp/hand_off.h"
#include "library/openpgp/keys.h"
#include "library/openpgp/message.h"
#include "script/global_functions.h"
#include "script/reporting.h"

namespace ombrix::library {
namespace {

using openpgp::AsBytes;

constexpr const char* kMessageBlock = "Message";
constexpr int kGzipLevel = 9;  // best compression
constexpr std::size_t kCopyBuffer = 256 * 1024;

bool BadPath(const std::string& path) { return path.find('\0') != std::string::npos; }

int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  if (BadPath(path)) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::string SystemText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file being written beside `target`; removed unless Commit moved it into place.
class WorkFile {
 public:
  explicit WorkFile(const std::string& target)
      : target_(target),
        path_(target + "." + ShortUID() + ".part"),
        fd_(OpenFile(path_, O_WRONLY | O_CREAT | O_EXCL, 0666)) {}
  ~WorkFile() {
    if (!committed_ && !BadPath(path_)) {
      fd_.Close();
      ::unlink(path_.c_str());
    }
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file; the error text, empty on success.
  std::string Close() { return fd_.Close() == 0 ? std::string() : SystemText("close", path_, errno); }
  // Moves the closed file over the target; the error text, empty on success.
  std::string Commit() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) return SystemText("rename", path_, errno);
    committed_ = true;
    return {};
  }

 private:
  std::string target_, path_;
  UniqueFd fd_;
  bool committed_ = false;
};

std::string KeyFilePath(const std::string& folder, const std::string& file) {
  return script::CleanPath(folder.empty() ? file : folder + "/" + file);
}

bool Halted(script::JobContext& job) { return job.Process().HaltRequested(job.CurrentJobID()); }

// Writes an armored key file: the armor's own failures and the packet's are told apart.
std::string WriteKeyFile(int fd, const std::string& path, const char* block, const std::string& packet,
                         const std::string& what) {
  openpgp::FdSink file(fd, path);
  openpgp::ArmorWriter armor(file, block);
  if (std::string error = armor.Begin(); !error.empty()) return "Error creating OpenPGP Armor: " + error;
  if (std::string error = armor.Write(AsBytes(packet)); !error.empty()) {
    return "Error serializing " + what + ": " + error;
  }
  if (std::string error = armor.Finish(); !error.empty()) return "Error creating OpenPGP Armor: " + error;
  return {};
}

// Both directions share the opening steps: the key holder, the input, the work file.
struct Endpoints {
  std::optional<openpgp::KeyHolder> holder;
  UniqueFd input;
  std::unique_ptr<WorkFile> output;
};

std::optional<std::string> OpenEndpoints(Endpoints& ends, const std::string& input, const std::string& output,
                                         const std::string& public_key, const std::string& private_key) {
  std::string detail;
  ends.holder = openpgp::LoadKeyHolder(public_key, private_key, NowSeconds(), detail);
  if (!ends.holder) return "Error creating entity for encryption";
  ends.input.Reset(OpenFile(input, O_RDONLY | O_NONBLOCK));
  if (!ends.input) return "Error opening input file";
  // Reads block from here on (a named pipe is read as a stream).
  ::fcntl(ends.input.get(), F_SETFL, ::fcntl(ends.input.get(), F_GETFL) & ~O_NONBLOCK);
  ends.output = std::make_unique<WorkFile>(output);
  if (!*ends.output) return "Error creating output file";
  return std::nullopt;
}

// Moves every byte from `from` to `to`; false on a failure or a halt (`halted` tells).
bool Pump(script::JobContext& job, openpgp::Source& from, openpgp::Sink& to, bool& halted) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  std::string error;
  for (;;) {
    if ((halted = Halted(job))) return false;
    std::size_t n = from.Read(buffer, error);
    if (!error.empty()) return false;
    if (n == 0) return true;
    if (!to.Write(std::span(buffer).first(n)).empty()) return false;
  }
}

bool FailCopy(const script::Operation& op, bool halted, const char* text) {
  return op.Fail(500, halted ? std::string(kHaltSignalText) : std::string(text));
}

}  // namespace

bool GeneratePGPKeys(script::JobContext& job, const std::string& name, const std::string& folder,
                     std::int64_t bits) {
  script::Operation op(job, "GENERATE-PGP-KEYS", script::Latency::BeforeStatus);
  op.With("keyPairName", name).With("directory", folder).With("bits", bits);
  op.Console("~~ GENERATE-PGP-KEYS [" + name + "]");
  std::string error;
  int size = static_cast<int>(std::clamp<std::int64_t>(bits, 0, openpgp::kMaxRsaBits + 1));
  auto created = static_cast<std::uint32_t>(NowSeconds());
  std::optional<openpgp::RsaSecretKey> key = openpgp::GenerateRsaKey(
      size, created, [&job] { return Halted(job); }, error);
  if (!key) {
    if (Halted(job)) error = kHaltSignalText;
    return op.Fail(500, "Error generating RSA key: " + error);
  }
  std::string private_path = KeyFilePath(folder, name + ".privkey");
  std::string public_path = KeyFilePath(folder, name + ".pubkey");
  // The private key is kept without a pass phrase: only its owner may read the file, also
  // when it replaces one that others could read.
  UniqueFd private_file(OpenFile(private_path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (private_file && ::fchmod(private_file.get(), 0600) != 0) private_file.Reset(-1);
  if (!private_file) {
    return op.Fail(500, "Error writing private key to file: " + SystemText("open", private_path, errno));
  }
  UniqueFd public_file(OpenFile(public_path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!public_file) {
    return op.Fail(500, "Error writing public key to file: " + SystemText("open", public_path, errno));
  }
  std::string secret_packet =
      openpgp::NewHeader(openpgp::PacketTag::kSecretKey, openpgp::SecretKeyBody(*key).size()) +
      openpgp::SecretKeyBody(*key);
  std::string public_packet =
      openpgp::NewHeader(openpgp::PacketTag::kPublicKey, openpgp::PublicKeyBody(key->pub).size()) +
      openpgp::PublicKeyBody(key->pub);
  error =
      WriteKeyFile(private_file.get(), private_path, openpgp::kPrivateKeyBlock, secret_packet, "private key");
  if (!error.empty()) return op.Fail(500, "Error encoding private key: " + error);
  error = WriteKeyFile(public_file.get(), public_path, openpgp::kPublicKeyBlock, public_packet, "public key");
  if (!error.empty()) return op.Fail(500, "Error encoding public key: " + error);
  if (private_file.Close() != 0) {
    return op.Fail(500, "Error writing private key to file: " + SystemText("close", private_path, errno));
  }
  if (public_file.Close() != 0) {
    return op.Fail(500, "Error writing public key to file: " + SystemText("close", public_path, errno));
  }
  return op.Succeed("PGP key-pair successfully generated", ":: PGP key-pair successfully generated");
}

bool PGPEncryptFile(script::JobContext& job, const std::string& input, const std::string& output,
                    const std::string& public_key, const std::string& private_key) {
  script::Operation op(job, "PGP-ENCRYPT", script::Latency::BeforeStatus);
  op.With("inFile", input).With("outFile", output).With("pubKey", public_key).With("privKey", private_key);
  op.Console("~~ PGP-ENCRYPT [" + input + "]");
  Endpoints ends;
  if (auto error = OpenEndpoints(ends, input, output, public_key, private_key)) return op.Fail(500, *error);
  openpgp::FdSource in(ends.input.get(), input);
  openpgp::FdSink file(ends.output->fd(), ends.output->path());
  openpgp::ArmorWriter armor(file, kMessageBlock);
  if (std::string error = armor.Begin(); !error.empty())
    return op.Fail(500, "Error creating OpenPGP Armor: " + error);
  std::string error;
  std::unique_ptr<openpgp::MessageWriter> message = openpgp::MessageWriter::Start(armor, *ends.holder, error);
  if (!message) return op.Fail(500, "Error creating entity for encryption: " + error);
  // Compression runs on this thread, encryption and armor on a second one.
  openpgp::ThreadedSink encryption(*message);
  std::unique_ptr<openpgp::GzipWriter> gzip = openpgp::GzipWriter::Start(encryption, kGzipLevel);
  if (!gzip) return op.Fail(500, "Invalid compression level");
  bool halted = false;
  // Finishing the compressor finishes the literal packet, the encryption and the armor.
  if (!Pump(job, in, *gzip, halted) || !gzip->Finish().empty() || !ends.output->Close().empty()) {
    return FailCopy(op, halted, "Error writing encrypted file");
  }
  if (!ends.output->Commit().empty()) return op.Fail(500, "Error creating output file");
  return op.Succeed("File successfully encrypted", ":: File successfully encrypted");
}

bool PGPDecryptFile(script::JobContext& job, const std::string& input, const std::string& output,
                    const std::string& public_key, const std::string& private_key) {
  script::Operation op(job, "PGP-DECRYPT", script::Latency::BeforeStatus);
  op.With("inFile", input).With("outFile", output).With("pubKey", public_key).With("privKey", private_key);
  op.Console("~~ PGP-DECRYPT [" + input + "]");
  Endpoints ends;
  if (auto error = OpenEndpoints(ends, input, output, public_key, private_key)) return op.Fail(500, *error);
  openpgp::FdSource in(ends.input.get(), input);
  openpgp::ArmorReader armor(in);
  std::string type;
  if (std::string error = armor.ReadHeader(type); !error.empty()) {
    return op.Fail(500, "Error reading OpenPGP Armor: " + error);
  }
  if (type != kMessageBlock) return op.Fail(500, "Invalid message type");
  std::string error;
  std::unique_ptr<openpgp::MessageReader> message = openpgp::MessageReader::Open(armor, *ends.holder, error);
  if (!message) return op.Fail(500, "Error reading message");
  // Armor and decryption run on a second thread, decompression on this one.
  openpgp::ThreadedSource decrypted(*message);
  std::unique_ptr<openpgp::GunzipReader> gunzip = openpgp::GunzipReader::Open(decrypted, error);
  if (!gunzip) return op.Fail(500, "Error opening the compressed content");
  openpgp::FdSink file(ends.output->fd(), ends.output->path());
  bool halted = false;
  // The gzip stream's end is reached only after the message verified its end.
  if (!Pump(job, *gunzip, file, halted) || !ends.output->Close().empty()) {
    return FailCopy(op, halted, "Error reading encrypted file");
  }
  if (!ends.output->Commit().empty()) return op.Fail(500, "Error creating output file");
  return op.Succeed("File successfully decrypted", ":: File successfully decrypted");
}

}  // namespace ombrix::library

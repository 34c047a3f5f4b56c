/*
 * Maps the remote client's file operations onto one SFTP session and translates the results. Each
 * path operation forwards to session_ or to MakeDirs, and failures pass through ToRemote.
 * Attributes are converted on the way: seconds become milliseconds, and absent values become zero.
 */
#include "remote/sftp/sftp_member.h"

#include "remote/sftp/sftp_tree.h"

namespace ombrix::remote::sftp {
namespace {

RemoteStatus ToRemote(const Status& status) {
  if (status.ok()) return {};
  // Only a missing file keeps its own kind; other errors differ in their message alone.
  if (status.code() == Errc::kNoSuchFile) return RemoteStatus::NotFound(status.message());
  return RemoteStatus::Failed(status.message());
}

// "/srv/data/" is trimmed to "/srv/data", the last slash is at 4, and the result is "data". "/"
// stays "/", because trimming stops at one character and the size test returns it whole. A path
// without a slash comes back unchanged.
std::string LastElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
}

RemoteEntry ToEntry(std::string name, const FileAttributes& attrs) {
  RemoteEntry entry;
  entry.name = std::move(name);
  entry.kind = attrs.IsDirectory() ? EntryKind::kFolder : EntryKind::kFile;
  entry.size = static_cast<std::int64_t>(attrs.size.value_or(0));
  // Widened to 64 bits before multiplying, since present-day seconds times 1000 do not fit in 32
  // bits.
  entry.mtime_ms = static_cast<std::int64_t>(attrs.mtime.value_or(0)) * 1000;
  return entry;
}

}  // namespace

SftpMember::SftpMember(std::unique_ptr<SshConnection> connection, std::unique_ptr<SftpSession> session)
    : connection_(std::move(connection)), session_(std::move(session)) {}

// Members are destroyed in reverse order of declaration, so the session closes while the
// connection it runs over still exists.
SftpMember::~SftpMember() = default;

const Capabilities& SftpMember::Caps() const {
  static const Capabilities kCaps{.real_folders = true,
                                  .set_times = true,
                                  .times_with_write = false,
                                  .rename = RenameKind::kRefuses,
                                  .time_precision_ms = 1000};
  return kCaps;
}

RemoteResult<std::vector<RemoteEntry>> SftpMember::List(const std::string& folder) {
  Result<std::vector<DirEntry>> listed = session_->ListDir(folder);
  if (!listed.ok()) return ToRemote(listed.status());
  std::vector<RemoteEntry> entries;
  entries.reserve(listed->size());
  for (DirEntry& e : *listed) entries.push_back(ToEntry(std::move(e.name), e.attrs));
  return entries;
}

RemoteResult<RemoteEntry> SftpMember::Stat(const std::string& path) {
  Result<FileAttributes> attrs = session_->Stat(path);
  if (!attrs.ok()) return ToRemote(attrs.status());
  return ToEntry(LastElement(path), *attrs);
}

RemoteResult<RemoteSource> SftpMember::OpenRead(const std::string& path) {
  Result<std::unique_ptr<SftpFileReader>> opened = session_->OpenRead(path);
  if (!opened.ok()) return ToRemote(opened.status());
  RemoteSource source;
  // This refers into the reader object, which stays where it is when the pointer to it is moved
  // below.
  const FileAttributes& attrs = (*opened)->attributes();
  source.size = static_cast<std::int64_t>(attrs.size.value_or(0));
  source.mtime_ms = static_cast<std::int64_t>(attrs.mtime.value_or(0)) * 1000;
  source.reader = std::move(opened.value());
  return source;
}

RemoteResult<std::unique_ptr<ByteWriter>> SftpMember::OpenWrite(const std::string& path,
                                                                const WriteOptions& /*options*/) {
  Result<std::unique_ptr<SftpFileWriter>> opened = session_->OpenWrite(path);
  if (!opened.ok()) return ToRemote(opened.status());
  return std::unique_ptr<ByteWriter>(std::move(opened.value()));
}

RemoteStatus SftpMember::MakeDirAll(const std::string& path) { return ToRemote(MakeDirs(*session_, path)); }
RemoteStatus SftpMember::RemoveDir(const std::string& path) { return ToRemote(session_->RemoveDir(path)); }
RemoteStatus SftpMember::RemoveFile(const std::string& path) { return ToRemote(session_->Remove(path)); }

RemoteStatus SftpMember::Rename(const std::string& from, const std::string& to) {
  return ToRemote(session_->Rename(from, to));
}

// 1999 ms becomes 1 s and -1 ms becomes -1 s, where plain division would give 0. The session then
// refuses negative seconds, so a time before 1970 ends as a failure.
RemoteStatus SftpMember::SetTimes(const std::string& path, std::int64_t mtime_ms) {
  // Whole seconds, rounded down also before 1970.
  std::int64_t seconds = mtime_ms >= 0 ? mtime_ms / 1000 : -((-mtime_ms + 999) / 1000);
  // The session call takes both times, so the access time is set to the modification time as well.
  return ToRemote(session_->SetTimes(path, seconds, seconds));
}

}  // namespace ombrix::remote::sftp

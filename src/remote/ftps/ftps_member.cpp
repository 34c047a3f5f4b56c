#include "remote/ftps/ftps_member.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "remote/ftp/listing.h"

namespace ombrix::remote::ftps {
namespace {

// 550 is the reply for a path that is not there (also used for refusals, which then read
// as absence: the text still carries the server's words).
RemoteStatus ToRemote(const ftp::Status& status) {
  if (status.ok()) return {};
  if (status.reply_code() == 550) return RemoteStatus::NotFound(status.message());
  return RemoteStatus::Failed(status.message());
}

EntryKind ToKind(ftp::EntryType type) {
  switch (type) {
    case ftp::EntryType::kFolder:
      return EntryKind::kFolder;
    case ftp::EntryType::kLink:
      return EntryKind::kLink;
    case ftp::EntryType::kFile:
      break;
  }
  return EntryKind::kFile;
}

RemoteEntry ToEntry(const ftp::Entry& entry) {
  RemoteEntry out;
  out.name = entry.name;
  out.kind = ToKind(entry.type);
  out.size = static_cast<std::int64_t>(entry.size);
  out.mtime_ms = static_cast<std::int64_t>(entry.time.time_since_epoch().count()) * 1000;
  return out;
}

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// The folder without trailing slashes ("/" stays).
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A retrieval that, when `drain` is set and it is closed early, reads the rest first.
class Retrieval final : public ByteReader {
 public:
  Retrieval(std::unique_ptr<ftp::Response> response, bool drain)
      : response_(std::move(response)), drain_(drain) {}
  IoResult Read(std::span<char> buffer) override {
    IoResult result = response_->Read(buffer);
    if (!result.ok() || result.bytes == 0) ended_ = true;
    return result;
  }
  IoStatus Close() override {
    if (drain_ && !ended_) {
      std::vector<char> sink(64 * 1024);
      while (!ended_) (void)Read(sink);
    }
    return response_->Close();
  }

 private:
  std::unique_ptr<ftp::Response> response_;
  bool drain_;
  bool ended_ = false;
};

}  // namespace

std::string MfmtTime(std::int64_t mtime_ms) {
  using namespace std::chrono;
  sys_seconds at = floor<seconds>(sys_time<milliseconds>(milliseconds(mtime_ms)));
  year_month_day day{floor<days>(at)};
  hh_mm_ss<seconds> time{at - floor<days>(at)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02ld%02ld%02ld", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

FtpsMember::FtpsMember(std::unique_ptr<ftp::ServerConn> conn, bool tls) : conn_(std::move(conn)), tls_(tls) {
  caps_.real_folders = true;
  // A TOUCH that the server cannot carry out would only print a failure after every
  // upload: servers without MFMT (vsftpd) keep the upload time.
  caps_.set_times = conn_->features().contains("MFMT");
  caps_.times_with_write = false;
  caps_.rename = RenameKind::kReplaces;
  caps_.time_precision_ms = 1000;
  caps_.list_entry_bytes = 8;
  caps_.exact_read_size = true;
  caps_.post_download_errors_set_last_error = false;
  caps_.download_step_sets_last_error = false;
  caps_.upload_counts_local_size = true;
}

FtpsMember::~FtpsMember() = default;

RemoteResult<std::vector<RemoteEntry>> FtpsMember::List(const std::string& folder) {
  ftp::Result<std::vector<ftp::Entry>> listed = conn_->List(folder);
  if (!listed.ok()) return ToRemote(listed.status());
  std::vector<RemoteEntry> entries;
  entries.reserve(listed->size());
  for (const ftp::Entry& entry : *listed) {
    // Some servers list the folder itself and its parent; they are never entries.
    if (entry.name == "." || entry.name == "..") continue;
    entries.push_back(ToEntry(entry));
  }
  // The current folder (an empty path) exists by definition; CWD needs an argument.
  if (entries.empty() && !folder.empty()) {
    ftp::Result<std::string> here = conn_->CurrentDir();
    if (!here.ok()) return RemoteStatus::Failed(here.error());
    if (ftp::Status entered = conn_->ChangeDir(folder); !entered.ok()) return ToRemote(entered);
    if (ftp::Status back = conn_->ChangeDir(*here); !back.ok()) return ToRemote(back);
  }
  return entries;
}

RemoteResult<RemoteEntry> FtpsMember::Stat(const std::string& path) {
  // MLST answers with exact UTC times; STAT lines of old files carry only the day.
  const bool mlst = conn_->features().contains("MLST");
  ftp::Result<ftp::Reply> reply = conn_->SendCustomCommand((mlst ? "MLST " : "STAT ") + path);
  if (!reply.ok()) return RemoteStatus::Failed(reply.error());
  const ftp::Reply& answer = reply.value();
  // 550 is the one answer that says the path is not there.
  if (answer.code == 550) return RemoteStatus::NotFound(ftp::ReplyError(answer).message());
  if (mlst) {
    if (answer.code != 250) return RemoteStatus::Failed(ftp::ReplyError(answer).message());
    std::string_view text = answer.text;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = TrimLine(text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      ftp::Result<ftp::Entry> entry = ftp::ParseMlsdLine(line, ftp::ListingZone::Utc());
      if (!entry.ok()) continue;
      RemoteEntry found = ToEntry(*entry);
      // MLST names the path; the entry's name is its last element.
      std::string name = WithoutTrailingSlash(found.name);
      if (std::size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) {
        name = name.substr(slash + 1);
      }
      found.name = name;
      return found;
    }
    return RemoteStatus::Failed(std::string(ftp::kErrStatUnparsable) + ": " + FirstLine(answer.text));
  }
  if (answer.code != 211 && answer.code != 212 && answer.code != 213) {
    return RemoteStatus::Failed(ftp::ReplyError(answer).message());
  }
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ftp::Result<ftp::Entry> entry = ftp::EntryOfStatReply(answer, now, ftp::ListingZone::Local());
  if (entry.ok()) return ToEntry(*entry);
  // vsftpd answers STAT of a missing path with the status lines and nothing between.
  if (ftp::StatReplyIsEmpty(answer)) return RemoteStatus::NotFound();
  return RemoteStatus::Failed(entry.error());
}

RemoteResult<RemoteSource> FtpsMember::OpenRead(const std::string& path) {
  RemoteResult<RemoteEntry> facts = Stat(path);
  if (!facts.ok()) return facts.status();
  ftp::Result<std::unique_ptr<ftp::Response>> opened = conn_->Retr(path);
  if (!opened.ok()) return ToRemote(opened.status());
  RemoteSource source;
  source.size = facts->size;
  source.mtime_ms = facts->mtime_ms;
  source.reader = std::make_unique<Retrieval>(std::move(opened.value()), tls_);
  return source;
}

RemoteResult<std::unique_ptr<ByteWriter>> FtpsMember::OpenWrite(const std::string& path,
                                                                const WriteOptions& /*options*/) {
  ftp::Result<std::unique_ptr<ftp::Upload>> opened = conn_->OpenStor(path);
  if (!opened.ok()) return ToRemote(opened.status());
  return std::unique_ptr<ByteWriter>(std::move(opened.value()));
}

RemoteStatus FtpsMember::MakeDirAll(const std::string& path) {
  return ToRemote(conn_->MkdirAll(WithoutTrailingSlash(path)));
}
RemoteStatus FtpsMember::RemoveDir(const std::string& path) { return ToRemote(conn_->RemoveDir(path)); }
RemoteStatus FtpsMember::RemoveFile(const std::string& path) { return ToRemote(conn_->Delete(path)); }

RemoteStatus FtpsMember::Rename(const std::string& from, const std::string& to) {
  return ToRemote(conn_->Rename(from, to));
}

RemoteStatus FtpsMember::SetTimes(const std::string& path, std::int64_t mtime_ms) {
  ftp::Result<ftp::Reply> reply = conn_->SendCustomCommand("MFMT " + MfmtTime(mtime_ms) + " " + path);
  if (!reply.ok()) return RemoteStatus::Failed(reply.error());
  if (reply->code / 100 != 2) return RemoteStatus::Failed(std::to_string(reply->code) + " " + reply->text);
  return {};
}

}  // namespace ombrix::remote::ftps

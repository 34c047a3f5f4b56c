// File and folder commands on the control connection: STAT, SIZE, PWD, CWD, CDUP,
// RNFR/RNTO, DELE, MKD, RMD, and the compound MkdirAll and RemoveDirRecur.
#include <charconv>
#include <utility>

#include "remote/bounds.h"
#include "remote/ftp/server_conn.h"

namespace ombrix::remote::ftp {
namespace {

std::string_view Trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

Result<Entry> EntryOfStatReply(const Reply& reply, std::chrono::sys_seconds now, const ListingZone& zone) {
  std::string_view text = reply.text;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Result<Entry> entry = ParseListLine(line, now, zone);
    if (entry.ok()) return entry;
  }
  return Status(kErrStatUnparsable);
}

bool StatReplyIsEmpty(const Reply& reply) {
  std::string_view text = reply.text;
  std::size_t first_end = text.find('\n');
  std::size_t last_start = text.rfind('\n');
  if (first_end == std::string_view::npos) return true;  // a one-line reply
  std::string_view body = text.substr(first_end + 1, last_start - first_end - 1);
  if (last_start == first_end) body = {};
  return Trim(body).empty();
}

Result<Entry> ServerConn::Stat(const std::string& path) {
  if (Status s = Ready(); !s.ok()) return s;
  Result<Reply> reply = control_.Command("STAT " + path);
  if (!reply.ok()) return reply.status();
  // RFC 959 answers STAT with 211 (system status), 212 (directory) or 213 (file status);
  // servers differ (vsftpd, pure-ftpd and pyftpdlib all use 213 for a path).
  if (reply->code != 211 && reply->code != 212 && reply->code != 213) return ReplyError(*reply);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return EntryOfStatReply(*reply, now, ListingZone::Local());
}

Result<std::int64_t> ServerConn::FileSize(const std::string& path) {
  Result<Reply> reply = Command(213, "SIZE " + path);
  if (!reply.ok()) return reply.status();
  std::string_view text = Trim(reply->text);
  std::int64_t size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Status("invalid SIZE response \"" + reply->text + "\"");
  }
  return size;
}

Result<std::string> ServerConn::CurrentDir() {
  Result<Reply> reply = Command(257, "PWD");
  if (!reply.ok()) return reply.status();
  const std::string& text = reply->text;
  std::size_t start = text.find('"');
  std::size_t end = text.rfind('"');
  if (start == std::string::npos || end == start) return Status(kErrUnsupportedPwd);
  // RFC 959 doubles a quote inside the name.
  std::string dir;
  for (std::size_t i = start + 1; i < end; ++i) {
    dir += text[i];
    if (text[i] == '"' && i + 1 < end && text[i + 1] == '"') ++i;
  }
  return dir;
}

Status ServerConn::ChangeDir(const std::string& path) { return Command(250, "CWD " + path).status(); }

Status ServerConn::ChangeDirToParent() { return Command(250, "CDUP").status(); }

Status ServerConn::Rename(const std::string& from, const std::string& to) {
  if (Result<Reply> r = Command(350, "RNFR " + from); !r.ok()) return r.status();
  return Command(250, "RNTO " + to).status();
}

Status ServerConn::Delete(const std::string& path) { return Command(250, "DELE " + path).status(); }

Status ServerConn::MakeDir(const std::string& path) { return Command(257, "MKD " + path).status(); }

Status ServerConn::RemoveDir(const std::string& path) { return Command(250, "RMD " + path).status(); }

// SIZE tells a file (a size) from a folder or nothing (a refusal) without a listing;
// servers that report a size of 0 for folders make that answer mean "exists". Most
// servers refuse SIZE for folders (vsftpd, pure-ftpd, pyftpdlib answer 550), so a
// refusal is followed by a CWD probe before anything is created: it stops the walk
// up the path at the first folder that exists and accepts a folder MKD refused because
// it exists.
Status ServerConn::MkdirAll(const std::string& path) {
  Result<std::int64_t> size = FileSize(path);
  if (size.ok()) {
    if (*size != 0) return Status("mkdir " + path + ": not a directory");
    return {};
  }
  if (Status s = Ready(); !s.ok()) return s;
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  if (end == 0) return {};  // the root always exists
  std::string trimmed = path.substr(0, end);
  Result<bool> exists = IsFolder(trimmed);
  if (!exists.ok()) return exists.status();
  if (*exists) return {};
  std::size_t separator = trimmed.find_last_of("/\\");
  if (separator != std::string::npos && separator > 0) {
    if (Status parent = MkdirAll(trimmed.substr(0, separator)); !parent.ok()) return parent;
  }
  Status made = MakeDir(trimmed);
  if (made.ok()) return {};
  // Someone else may have created it meanwhile.
  Result<std::int64_t> again = FileSize(trimmed);
  if (again.ok() && *again == 0) return {};
  exists = IsFolder(trimmed);
  if (exists.ok() && *exists) return {};
  return made;
}

// CWD into `path` and back: the portable way to ask whether a folder exists. Fails only
// when the way back fails (the working folder is then lost).
Result<bool> ServerConn::IsFolder(const std::string& path) {
  Result<std::string> here = CurrentDir();
  if (!here.ok()) return here.status();
  if (!ChangeDir(path).ok()) return false;
  if (Status back = ChangeDir(*here); !back.ok()) return back;
  return true;
}

Status ServerConn::RemoveDirRecur(const std::string& path) { return RemoveDirRecurAt(path, path, 0); }

Status ServerConn::RemoveDirRecurAt(const std::string& path, const std::string& top, int depth) {
  if (depth > kMaxTreeDepth) return Status(DepthBoundError(top));
  if (Status s = ChangeDir(path); !s.ok()) return s;
  Result<std::string> dir = CurrentDir();
  if (!dir.ok()) return dir.status();
  Result<std::vector<Entry>> entries = List(*dir);
  if (!entries.ok()) return entries.status();
  for (const Entry& entry : *entries) {
    if (entry.name == "." || entry.name == "..") continue;
    Status removed = entry.type == EntryType::kFolder
                         ? RemoveDirRecurAt(*dir + "/" + entry.name, top, depth + 1)
                         : Delete(entry.name);
    if (!removed.ok()) return removed;
  }
  if (Status s = ChangeDirToParent(); !s.ok()) return s;
  return RemoveDir(*dir);
}

Walker ServerConn::Walk(const std::string& root) { return Walker(*this, root); }

}  // namespace ombrix::remote::ftp

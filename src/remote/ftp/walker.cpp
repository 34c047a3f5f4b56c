/*
 * Walks a server's folder tree with a stack instead of recursion. Each call to Next() lists the
 * folder returned last, then pops one entry as the new current item. Listing waits for that
 * following call, which gives the caller time for SkipDir().
 */
#include "remote/ftp/walker.h"

#include <utility>

#include "remote/bounds.h"
#include "remote/ftp/server_conn.h"

namespace ombrix::remote::ftp {

Walker::Walker(ServerConn& conn, std::string root) : conn_(&conn), root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
}

bool Walker::Next() {
  if (!started_) {
    started_ = true;
    current_ = Item{root_, Entry{{}, {}, EntryType::kFolder, 0, {}}, {}};
  }
  if (descend_ && current_.entry.type == EntryType::kFolder) {
    // A folder at depth kMaxTreeDepth is still returned as an item; the walk fails only when it
    // would be listed.
    if (current_.depth >= kMaxTreeDepth) {
      current_.error = Status(DepthBoundError(root_));
      return false;
    }
    Result<std::vector<Entry>> entries = conn_->List(current_.path);
    if (!entries.ok()) {
      current_.error = entries.status();
      return false;
    }
    for (Entry& entry : *entries) {
      if (entry.name == "." || entry.name == "..") continue;
      // The path is built first because the next line moves the entry, name included.
      std::string path = JoinPath(current_.path, entry.name);
      stack_.push_back(Item{std::move(path), std::move(entry), {}, current_.depth + 1});
    }
  }
  if (stack_.empty()) return false;
  current_ = std::move(stack_.back());
  stack_.pop_back();
  // SkipDir() thus holds for one call only.
  descend_ = true;
  return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  bool rooted = !joined.empty() && joined.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to cancel is dropped under a root and kept otherwise: "/a" with
      // "../../b" gives "/b", "a" with "../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

}  // namespace ombrix::remote::ftp

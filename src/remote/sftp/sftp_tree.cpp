/*
 * Creates and removes folder trees with one SFTP request at a time, so a failure partway leaves
 * the finished steps in place. Creation climbs by recursion to the nearest folder that exists,
 * then makes each missing level on the way back down. Removal keeps an explicit stack of paths
 * still to visit and a list of visited folders, which it works through backwards once the walk is
 * over.
 */
#include "remote/sftp/sftp_tree.h"

#include <utility>
#include <vector>

#include "remote/bounds.h"

namespace ombrix::remote::sftp {
namespace {

// Adds a slash only where one is needed: "/" and "a" give "/a", "/srv" and "a" give "/srv/a", and
// an empty folder gives plain "a".
std::string Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + std::string(name);
}

// The folder holding `path`, empty when there is none to create.
std::string_view ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone here, so "/a/b/" yields "/a" and not "/a/b".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return {};  // the root
  return path.substr(0, slash);
}

}  // namespace

Status MakeDirs(SftpSession& sftp, std::string_view path) {
  Result<FileAttributes> existing = sftp.Stat(path);
  if (existing.ok()) {
    if (existing->IsDirectory()) return Status();
    return Status(Errc::kFailure,
                  "sftp: cannot create folder " + std::string(path) + ": a file is in the way");
  }
  // Only a missing path leads on to creation; a refused lookup or a lost connection ends here.
  if (existing.status().code() != Errc::kNoSuchFile) return existing.status();
  if (std::string_view parent = ParentOf(path); !parent.empty()) {
    if (Status made = MakeDirs(sftp, parent); !made.ok()) return made;
  }
  Status made = sftp.MakeDir(path);
  if (made.ok()) return made;
  // Someone else may have created it meanwhile.
  Result<FileAttributes> now = sftp.Lstat(path);
  if (now.ok() && now->IsDirectory()) return Status();
  return made;
}

TreeRemoval RemoveTree(SftpSession& sftp, std::string_view root, const RemovalObserver& observe) {
  // Lstat does not follow a symbolic link at the root, so the link itself is removed and its
  // target is left alone.
  Result<FileAttributes> top = sftp.Lstat(root);
  if (!top.ok()) return {top.status(), true};
  struct Pending {
    std::string path;
    FileAttributes attrs;
    int depth;  // folder levels below the root
  };
  std::vector<Pending> pending{{std::string(root), *top, 0}};
  std::vector<std::string> folders;
  while (!pending.empty()) {
    auto [path, attrs, depth] = std::move(pending.back());
    pending.pop_back();
    if (!attrs.IsDirectory()) {
      Status removed = sftp.Remove(path);
      observe(path, removed);
      if (!removed.ok()) return {removed, false};
      continue;
    }
    folders.push_back(path);
    // A looping or endless tree must not grow the pending list without end.
    if (depth >= kMaxTreeDepth) return {Status(Errc::kFailure, DepthBoundError(std::string(root))), true};
    Result<std::vector<DirEntry>> entries = sftp.ListDir(path);
    if (!entries.ok()) return {entries.status(), true};
    if (pending.size() + entries->size() > kMaxListingEntries) {
      return {Status(Errc::kFailure, ListingBoundError(path)), true};
    }
    // Pushed in reverse, so they come off the stack in the server's order.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      pending.push_back({Join(path, it->name), it->attrs, depth + 1});
    }
  }
  // Parents were listed before their children, so a visit of r, r/a, r/a/x, r/b is removed as r/b,
  // r/a/x, r/a, r.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Status removed = sftp.RemoveDir(*it);
    observe(*it, removed);
    if (!removed.ok()) return {removed, false};
  }
  return {};
}

}  // namespace ombrix::remote::sftp

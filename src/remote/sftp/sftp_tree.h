// Folder-tree requests built from single SFTP requests: creating a folder with its
// missing parents, and removing a folder with everything below it.
// Thread-safety: as the session they use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "remote/sftp/sftp_session.h"

namespace ombrix::remote::sftp {

// Creates folder `path` and every missing parent, one folder at a time. An existing
// folder is no error; an existing file in the way is.
Status MakeDirs(SftpSession& sftp, std::string_view path);

// Told of every removal during RemoveTree: the removed path and how it went.
using RemovalObserver = std::function<void(const std::string& path, const Status& outcome)>;

struct TreeRemoval {
  Status status;             // success when everything is gone
  bool walk_failed = false;  // the failure came from looking at the tree, not from a removal
};

// Removes `root` and everything below it. The tree is walked depth first, `root` itself
// first and each folder's entries in the server's order; files (and symbolic links) are
// removed as they are visited, folders are remembered and removed after the walk in the
// reverse order of their visit, so each is empty when its turn comes. Stops at the first
// failed removal or failed listing, and (as a failed walk) before listing a folder more
// than kMaxTreeDepth levels below `root` or holding more than kMaxListingEntries
// entries pending (remote/bounds.h).
TreeRemoval RemoveTree(SftpSession& sftp, std::string_view root, const RemovalObserver& observe);

}  // namespace ombrix::remote::sftp

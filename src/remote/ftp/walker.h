// A depth-first walk of a server's folder tree, one LIST (or MLSD) per folder.
//
// The root itself is not an item. Each folder's entries are pushed in listing order and
// taken from the top, so they come out in reverse listing order, every folder followed
// by its own contents unless SkipDir() is called for it. "." and ".." are left out.
// A listing error ends the walk: Next() returns false and Err() tells why. So does a
// folder more than kMaxTreeDepth levels below the root (remote/bounds.h).
// Thread-safety: one thread; the walker uses its ServerConn for every Next().
#pragma once

#include <string>
#include <vector>

#include "remote/ftp/ftp_status.h"
#include "remote/ftp/listing.h"

namespace ombrix::remote::ftp {

class ServerConn;

class Walker {
 public:
  // `root` gets a trailing "/" when it has none.
  Walker(ServerConn& conn, std::string root);

  // Moves to the next item; false when the walk is done or failed.
  bool Next();
  // Do not descend into the current item.
  void SkipDir() { descend_ = false; }
  // The current item's listing error (after Next() returned false), or success.
  const Status& Err() const { return current_.error; }
  const Entry& Stat() const { return current_.entry; }
  const std::string& Path() const { return current_.path; }

 private:
  struct Item {
    std::string path;
    Entry entry;
    Status error;
    int depth = 0;  // folder levels below the root
  };

  ServerConn* conn_;
  std::string root_;
  Item current_;
  bool started_ = false;
  bool descend_ = true;
  std::vector<Item> stack_;
};

// `dir` and `name` joined by "/", cleaned lexically: repeated slashes, "." and ".."
// elements resolved, no trailing slash (except for the root "/").
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace ombrix::remote::ftp

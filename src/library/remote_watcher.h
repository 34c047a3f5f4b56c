// RemoteWatcher: lets a script notice files that appear, change or disappear in folders
// of a remote server or bucket. It polls: each Events call lists the watched folders
// through the script's remote file client (FileLister), compares the listing with the
// previous one (ComputeDiffForNotif) and keeps the changes pending, at most one per path,
// until they are DelayBySeconds old. There is no thread: everything runs inside the calls.
//
// Listings go through the client's own ListFiles/ListFilesR, with their reporting, byte
// counters and LastError. A failed listing is an empty list: every file seen before in
// that folder is then reported as removed, and as created again once listing works.
//
// Thread-safety: used by its job's script thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library/file_lister.h"
#include "library/notification.h"
#include "script/job_context.h"

namespace ombrix::library {

// The script's settings of the watcher, read afresh at every call that uses them.
struct RemoteWatchSettings {
  std::int64_t DelayBySeconds = 0;
  bool NotifyCreate = true;
  bool NotifyRemove = true;
  bool NotifyModify = true;
  std::vector<std::string> InclusionFilter;  // empty: the single pattern "*"
  std::vector<std::string> ExclusionFilter;  // bare-name patterns never reported
};

class RemoteWatcher {
 public:
  // The clock gives JSTime; a seam for tests, as is the bound on waiting changes.
  explicit RemoteWatcher(FileLister& client, std::function<std::int64_t()> now = {},
                         std::size_t max_pending = kMaxPendingChanges);

  // Adds `path` to the watched folders; adding it again replaces its recursive flag.
  void WatchDir(const std::string& path, bool recursive);

  // Lists every watched folder and appends the listing to the previous one.
  void Start(script::JobContext& job, const RemoteWatchSettings& settings);

  // Lists, compares with the previous listing, keeps the changes the flags allow as the
  // pending change of their path (replacing one that waits), and takes out every pending
  // change at least DelayBySeconds old; adds their number to the job record's
  // RemoteWatcherEvents. A change of a new path while `max_pending` others wait is
  // dropped, and LastError says how many were.
  std::vector<Notification> Events(script::JobContext& job, const RemoteWatchSettings& settings);

  std::size_t pending() const { return pending_.size(); }

 private:
  std::vector<DirList> Listing(script::JobContext& job, const RemoteWatchSettings& settings);

  FileLister& client_;
  std::function<std::int64_t()> now_;
  std::size_t max_pending_;
  std::vector<std::pair<std::string, bool>> folders_;  // path, recursive; in the order added
  std::vector<DirList> previous_;
  std::map<std::string, Notification> pending_;  // by path
};

}  // namespace ombrix::library

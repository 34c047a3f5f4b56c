// FsWatcher: lets a script react to changes in local folders. One inotify instance per
// watcher holds every watched folder; `Start` runs a background reader that turns the
// notifications into pending changes (at most one per path and kind, the first time
// stamp kept), and the script takes them out with `Events`.
//
// The reader never touches the interpreter: it works with the settings as they were at
// `Start` and keeps errors (watch errors, a lost inotify queue, a full pending set) for
// the script thread, which hands them to LastError at its next `Events`. The readers end
// and the inotify descriptor closes when the watcher is destroyed, which at the latest is
// when the job's interpreter goes (every way a job ends).
//
// Thread-safety: WatchDir, Start and Events run on the job's script thread; the pending
// set and the error are shared with the readers under one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/notification.h"
#include "script/job_context.h"

namespace ombrix::library {

// The name of the reader threads (as /proc and debuggers show it).
inline constexpr const char* kReaderThreadName = "fs-watcher";

// What the reader filters with; a copy taken at Start.
struct WatchSettings {
  bool NotifyCreate = true;
  bool NotifyWrite = true;
  bool NotifyRemove = true;
  bool NotifyRename = true;
  bool NotifyChmod = true;
  std::vector<std::string> InclusionFilter;  // empty: every name
  std::vector<std::string> ExclusionFilter;
};

// The kind text of an inotify event mask: the kinds present joined by "|" in the order
// CREATE, REMOVE, WRITE, RENAME, CHMOD; empty when the mask carries none.
std::string KindText(std::uint32_t mask);

// Shell wildcard match of a file name (*, ?, [class]; the backslash is no escape).
bool NameMatches(const std::string& pattern, const std::string& name);

// Whether a notification of `kinds` (a KindText) on the file `name` passes `settings`.
bool Passes(const WatchSettings& settings, const std::string& kinds, const std::string& name);

class FsWatcher {
 public:
  enum class Added { Yes, Failed, Missing };

  // Opens the inotify instance; on failure writes a debug record (method
  // "REGISTER-FSWATCHER", status 500) and returns null. At most `max_pending` changes
  // wait between two Events calls.
  static std::unique_ptr<FsWatcher> Open(script::JobContext& job,
                                         std::size_t max_pending = kMaxPendingChanges);
  // For tests: a watcher whose readers take inotify records from `fd` (owned from now on)
  // instead of a kernel queue, so that records the kernel sends only under load (a queue
  // overflow) can be fed in. Null when the stop descriptor cannot be made.
  static std::unique_ptr<FsWatcher> OverDescriptor(int fd);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Adds `path` (and with `recursive` every folder below it that exists now). Missing
  // when `path` is no existing folder; Failed when adding or walking failed.
  Added WatchDir(const std::string& path, bool recursive);

  // Starts one more reader filtering with `settings`.
  void Start(const WatchSettings& settings);

  // Takes out the pending changes at least `delay_seconds` old, adds their number to the
  // job record's FSWatcherEvents and hands a kept error to LastError.
  std::vector<Notification> Events(script::JobContext& job, std::int64_t delay_seconds);

 private:
  FsWatcher(int inotify_fd, int stop_fd, std::size_t max_pending)
      : inotify_fd_(inotify_fd), stop_fd_(stop_fd), max_pending_(max_pending) {}
  void Read(WatchSettings settings);
  void Handle(const WatchSettings& settings, int wd, std::uint32_t mask, const std::string& name);
  void KeepError(const std::string& text);

  int inotify_fd_;
  int stop_fd_;  // eventfd: readable once the readers must end
  std::size_t max_pending_;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::map<int, std::string> folders_;                                   // watch descriptor -> folder
  std::map<std::pair<std::string, std::string>, std::int64_t> pending_;  // (path, kind) -> time stamp
  std::string error_;
  std::size_t dropped_ = 0;
};

}  // namespace ombrix::library

/*
 * Collects changes in watched folders through inotify and hands them to a script job on request.
 * WatchDir records the path behind each watch descriptor, and Start adds a reader thread with its
 * own filter settings. A reader waits in Read, and Handle turns each event into a pending pair of
 * path and kind, from which Events takes those that are old enough. All readers share one inotify
 * descriptor, so an event reaches just one of them. The maps, the drop counter and the error text
 * are shared under mutex_, and reader errors wait there until Events passes them to the job.
 */
#include "library/fs_watcher.h"

#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/time_text.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;

// The two SELF bits report the watched folder itself, in events that carry no name. The kernel
// also sends IN_IGNORED and IN_Q_OVERFLOW, which need no request here; Handle deals with both.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                     IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

struct Kind {
  std::uint32_t bits;
  const char* text;
};
// In the order their texts are joined.
constexpr Kind kKinds[] = {{IN_CREATE | IN_MOVED_TO, "CREATE"},
                           {IN_DELETE | IN_DELETE_SELF, "REMOVE"},
                           {IN_MODIFY, "WRITE"},
                           {IN_MOVED_FROM | IN_MOVE_SELF, "RENAME"},
                           {IN_ATTRIB, "CHMOD"}};

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Each kind appears at most once, in table order: IN_ATTRIB with IN_CREATE gives "CREATE|CHMOD". A
// mask with none of the known bits gives an empty text, which Handle discards.
std::string KindText(std::uint32_t mask) {
  std::string out;
  for (const Kind& kind : kKinds) {
    if ((mask & kind.bits) == 0) continue;
    if (!out.empty()) out += "|";
    out += kind.text;
  }
  return out;
}

bool NameMatches(const std::string& pattern, const std::string& name) {
  // With FNM_NOESCAPE a backslash in the pattern is an ordinary character. An error result from
  // fnmatch counts as no match.
  return fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

bool Passes(const WatchSettings& settings, const std::string& kinds, const std::string& name) {
  const std::pair<const char*, bool> flags[] = {{"CREATE", settings.NotifyCreate},
                                                {"WRITE", settings.NotifyWrite},
                                                {"REMOVE", settings.NotifyRemove},
                                                {"RENAME", settings.NotifyRename},
                                                {"CHMOD", settings.NotifyChmod}};
  for (const auto& [text, on] : flags) {
    if (kinds == text && !on) return false;  // a combination of kinds always passes
  }
  auto any = [&](const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
      if (NameMatches(p, name)) return true;
    }
    return false;
  };
  // An empty inclusion list admits every name. Exclusion is asked last and wins: with inclusion
  // "*.txt" and exclusion "tmp*", the name "tmp1.txt" is refused.
  if (!settings.InclusionFilter.empty() && !any(settings.InclusionFilter)) return false;
  return !any(settings.ExclusionFilter);
}

std::unique_ptr<FsWatcher> FsWatcher::Open(script::JobContext& job, std::size_t max_pending) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Saved at once, because later calls may overwrite errno; for the same reason the eventfd error
  // below is saved before close.
  int error = errno;
  int stop = fd >= 0 ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (fd >= 0 && stop < 0) {
    error = errno;
    close(fd);
  }
  // This covers both failures, since `stop` is also -1 when inotify itself could not be opened.
  if (stop < 0) {
    job.Log().Write(LogLevel::Debug, {{"jobID", job.CurrentJobID()},
                                      {"method", "REGISTER-FSWATCHER"},
                                      {"status", 500},
                                      {"message", ErrorText(error)}});
    return nullptr;
  }
  return std::unique_ptr<FsWatcher>(new FsWatcher(fd, stop, max_pending));
}

// Takes ownership of `fd`: it is closed here on failure and otherwise by the destructor.
std::unique_ptr<FsWatcher> FsWatcher::OverDescriptor(int fd) {
  int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FsWatcher>(new FsWatcher(fd, stop, kMaxPendingChanges));
}

FsWatcher::~FsWatcher() {
  // No reader consumes the eventfd's counter, so it stays readable and this single write wakes
  // every reader.
  std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // The readers still use both descriptors, so they must have ended before either is closed.
  for (std::thread& reader : readers_) reader.join();
  close(stop_fd_);
  close(inotify_fd_);
}

FsWatcher::Added FsWatcher::WatchDir(const std::string& path, bool recursive) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return Added::Missing;
  auto add = [&](const std::string& folder) {
    // inotify returns the same descriptor for a folder that is already watched, so adding it again
    // under another path replaces the recorded path.
    int wd = inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return false;
    std::lock_guard lock(mutex_);
    folders_[wd] = folder;
    return true;
  };
  // Paths of changes are the folder's path as given, without a trailing slash.
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!add(root)) return Added::Failed;
  if (!recursive) return Added::Yes;
  bool ok = true;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A failed increment sets `ec` and ends the walk, which is then reported as Failed; the watches
  // added so far stay in place.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows symbolic links, so links to folders are ruled out separately. add
    // stands before `&& ok` so that one failure does not keep the remaining folders from being
    // watched.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) ok = add(it->path().string()) && ok;
  }
  return ok && !ec ? Added::Yes : Added::Failed;
}

void FsWatcher::Start(const WatchSettings& settings) {
  // Only the first Start drains the queue; later on, the queued events belong to readers already
  // running.
  if (readers_.empty()) {  // what happened before the first Start is not collected
    alignas(inotify_event) char buffer[16 * 1024];
    while (read(inotify_fd_, buffer, sizeof buffer) > 0) {
    }
  }
  readers_.emplace_back([this, settings] { Read(settings); });
}

void FsWatcher::KeepError(const std::string& text) {
  std::lock_guard lock(mutex_);
  error_ = text;
}

void FsWatcher::Read(WatchSettings settings) {
  pthread_setname_np(pthread_self(), kReaderThreadName);
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      KeepError("inotify: " + ErrorText(errno));
      return;
    }
    // Looked at before the inotify descriptor, so a stop request ends the reader even while events
    // keep coming.
    if (fds[1].revents != 0) return;
    ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;  // another reader took them
      KeepError("inotify: " + ErrorText(errno));
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: a 16-byte header with a 16-byte name field moves `at` by 32. The
      // field is padded with zeros, which building the name from a C string leaves out.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      std::string name = event->len > 0 ? std::string(event->name) : std::string();
      Handle(settings, event->wd, event->mask, name);
    }
  }
}

void FsWatcher::Handle(const WatchSettings& settings, int wd, std::uint32_t mask, const std::string& name) {
  // This event belongs to no watch, so the folder lookup would discard it. It is handled before
  // the lock because KeepError locks mutex_ itself.
  if (mask & IN_Q_OVERFLOW) {
    KeepError("FsWatcher: the inotify queue overflowed, changes were lost");
    return;
  }
  std::lock_guard lock(mutex_);
  auto folder = folders_.find(wd);
  if (folder == folders_.end()) return;
  std::string path = name.empty() ? folder->second : folder->second + "/" + name;
  if (mask & IN_IGNORED) {  // the folder is gone or no longer watched
    folders_.erase(folder);
    return;
  }
  std::string kinds = KindText(mask);
  if (kinds.empty()) return;
  // Filters see bare names, so an event on the watched folder /data/in itself is tested as "in".
  std::string base = name.empty() ? fs::path(path).filename().string() : name;
  if (!Passes(settings, kinds, base)) return;
  auto key = std::make_pair(std::move(path), std::move(kinds));
  // Testing for a duplicate before the limit means that a repeat of a pending change is never
  // counted as dropped, even when the map is full.
  if (pending_.contains(key)) return;  // the first time stamp stays
  if (pending_.size() >= max_pending_) {
    ++dropped_;
    return;
  }
  pending_.emplace(std::move(key), JSTimeNow());
}

std::vector<Notification> FsWatcher::Events(script::JobContext& job, std::int64_t delay_seconds) {
  std::vector<Notification> out;
  std::string error;
  std::int64_t now = JSTimeNow();
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  // The cap keeps the conversion to milliseconds from overflowing for very long delays. With a
  // delay of 2, a change stamped 10000 is handed out once `now` reaches 12000; until then it stays
  // pending for a later call.
  std::int64_t delay_ms = delay_seconds > kLongest ? kLongest * 1000 : delay_seconds * 1000;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second >= delay_ms) {
        out.push_back({it->second, it->first.second, it->first.first});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    error = std::move(error_);
    // A moved-from string has an unspecified value, so it is cleared to keep the same error from
    // being reported twice.
    error_.clear();
    if (dropped_ > 0) {
      if (!error.empty()) error += "; ";
      error += DroppedChangesText("FsWatcher", dropped_, max_pending_);
      dropped_ = 0;
    }
  }
  // The job is updated after mutex_ is released, so readers are not held up meanwhile.
  if (!error.empty()) job.SetLastError(error);
  if (!out.empty()) {
    auto count = static_cast<std::int64_t>(out.size());
    job.Process().jobs.Update(job.BoundJobID(), [&](JobInfoObj& record) { record.FSWatcherEvents += count; });
  }
  return out;
}

}  // namespace ombrix::library

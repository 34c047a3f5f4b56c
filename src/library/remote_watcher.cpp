/*
 * Polls the watched folders and turns the differences between two successive listings into
 * notifications. Events fetches a new listing, compares it with the stored one, drops the kinds
 * the script does not want and passes the rest through a waiting map keyed by path, which carries
 * out the delay. Start only feeds the stored listing, giving the next Events something to compare
 * with. Both go through the same Listing step, so masks and exclusions apply to either side of the
 * comparison.
 */
#include "library/remote_watcher.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/time_text.h"
#include "library/dir_diff.h"

namespace ombrix::library {
namespace {

std::string BareName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Exclusion patterns use the listing masks' wildcards; an empty pattern, which as a mask
// would match every name, names no file and excludes nothing.
bool Excluded(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return !p.empty() && MatchesMask(p, name); });
}

bool Wanted(const RemoteWatchSettings& settings, const std::string& kind) {
  if (kind == kCreateChange) return settings.NotifyCreate;
  if (kind == kModifyChange) return settings.NotifyModify;
  // Every kind other than the two above is governed by NotifyRemove.
  return settings.NotifyRemove;
}

std::int64_t DelayMs(std::int64_t seconds) {
  // Limiting the seconds first keeps the product within 64 bits. A negative delay stays negative,
  // which Events treats like 0.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::clamp(seconds, -kLongest, kLongest) * 1000;
}

}  // namespace

RemoteWatcher::RemoteWatcher(FileLister& client, std::function<std::int64_t()> now, std::size_t max_pending)
    : client_(client), now_(now ? std::move(now) : JSTimeNow), max_pending_(max_pending) {}

void RemoteWatcher::WatchDir(const std::string& path, bool recursive) {
  // Paths are compared as plain text, so "/in" and "/in/" count as two folders.
  auto known = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return f.first == path; });
  if (known != folders_.end()) {
    known->second = recursive;
  } else {
    folders_.emplace_back(path, recursive);
  }
}

std::vector<DirList> RemoteWatcher::Listing(script::JobContext& job, const RemoteWatchSettings& settings) {
  static const std::vector<std::string> kEveryName = {"*"};
  const std::vector<std::string>& masks =
      settings.InclusionFilter.empty() ? kEveryName : settings.InclusionFilter;
  std::vector<DirList> listing;
  for (const auto& [folder, recursive] : folders_) {
    // Each folder is listed once per mask: 2 folders and 3 masks make 6 client calls.
    for (const std::string& mask : masks) {
      std::vector<DirList> found =
          recursive ? client_.ListFilesR(job, folder, mask) : client_.ListFiles(job, folder, mask);
      for (DirList& entry : found) {
        if (!Excluded(settings.ExclusionFilter, BareName(entry.Name))) listing.push_back(std::move(entry));
      }
    }
  }
  return listing;
}

void RemoteWatcher::Start(script::JobContext& job, const RemoteWatchSettings& settings) {
  std::vector<DirList> listing = Listing(job, settings);
  previous_.insert(previous_.end(), std::make_move_iterator(listing.begin()),
                   std::make_move_iterator(listing.end()));
}

std::vector<Notification> RemoteWatcher::Events(script::JobContext& job,
                                                const RemoteWatchSettings& settings) {
  std::vector<DirList> current = Listing(job, settings);
  const std::int64_t now = now_();
  std::vector<Notification> fresh = ComputeDiffForNotif(current, previous_, now);
  // Filtering comes before the waiting map is touched, so an unwanted change neither replaces nor
  // delays one that waits. The new listing is stored regardless, so turning a flag on later does
  // not bring old changes back.
  std::erase_if(fresh, [&](const Notification& n) { return !Wanted(settings, n.Event); });
  previous_ = std::move(current);

  // A fresh change replaces the one waiting for its path (restarting its delay); the
  // others that waited long enough go out. Fresh changes are `now` old: they go out at
  // once only without a delay, else they wait, as far as the bound allows.
  const std::int64_t delay_ms = DelayMs(settings.DelayBySeconds);
  // With a 5 s delay, a change stamped 1000 goes out at 6000, unless its path changed again in
  // this poll; then the newer one waits until 11000.
  std::set<std::string> fresh_paths;
  for (const Notification& n : fresh) fresh_paths.insert(n.Object);
  std::vector<Notification> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!fresh_paths.contains(it->first) && now - it->second.TimeStamp >= delay_ms) {
      out.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::size_t dropped = 0;
  for (Notification& n : fresh) {
    // Erasing first frees the slot, so a replacement fits even when the map was full, and emplace,
    // which keeps an existing entry, can insert.
    pending_.erase(n.Object);
    if (delay_ms <= 0) {
      out.push_back(std::move(n));
    } else if (pending_.size() < max_pending_) {
      // Copied beforehand because `n` itself is moved in the same call.
      std::string path = n.Object;
      pending_.emplace(std::move(path), std::move(n));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) job.SetLastError(DroppedChangesText("RemoteWatcher", dropped, max_pending_));
  if (!out.empty()) {
    auto count = static_cast<std::int64_t>(out.size());
    job.Process().jobs.Update(job.BoundJobID(),
                              [&](JobInfoObj& record) { record.RemoteWatcherEvents += count; });
  }
  return out;
}

}  // namespace ombrix::library

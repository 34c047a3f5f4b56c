/*
 * Compares two folder listings by indexing each one by name, then walking the previous listing for
 * removals and the current one for creations and modifications.
 */
#include "library/dir_diff.h"

#include <string_view>
#include <unordered_map>

namespace ombrix::library {
namespace {

// Each name of `listing` with the index of its last occurrence.
std::unordered_map<std::string_view, std::size_t> LastOccurrences(const std::vector<DirList>& listing) {
  // The keys are views into the names of `listing`, which must stay alive and unchanged while the
  // map is used.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) last[listing[i].Name] = i;
  return last;
}

bool Differs(const DirList& a, const DirList& b) {
  return a.Type != b.Type || a.Size != b.Size || a.TimeStamp != b.TimeStamp;
}

}  // namespace

std::vector<Notification> ComputeDiffForNotif(const std::vector<DirList>& current,
                                              const std::vector<DirList>& previous, std::int64_t now) {
  const auto now_at = LastOccurrences(current);
  const auto before_at = LastOccurrences(previous);
  std::vector<Notification> changes;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const std::string& name = previous[i].Name;
    // Only the last entry of a name counts, so a name listed twice gives one REMOVE: with previous
    // {a, b, a} and current {b}, index 0 is skipped and index 2 reports a.
    if (before_at.at(name) == i && !now_at.contains(name)) changes.push_back({now, kRemoveChange, name});
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    const std::string& name = current[i].Name;
    if (now_at.at(name) != i) continue;  // a later occurrence stands for this name
    auto before = before_at.find(name);
    if (before == before_at.end()) {
      changes.push_back({now, kCreateChange, name});
    } else if (Differs(current[i], previous[before->second])) {
      changes.push_back({now, kModifyChange, name});
    }
  }
  return changes;
}

}  // namespace ombrix::library

// ComputeDiffForNotif: the changes between two listings of the same folders, the way the
// remote watcher reports them.
//
// Entries are compared by Name. A name only in `previous` is "REMOVE"; a name only in
// `current` is "CREATE"; a name in both whose Type, Size or TimeStamp differs is
// "MODIFY". When a name occurs several times in one listing, its last occurrence stands
// for it. The REMOVE changes come first, in the order of `previous`, then the others in
// the order of `current`; every change carries the time stamp `now` and the entry's Name.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <vector>

#include "library/local_files.h"
#include "library/notification.h"

namespace ombrix::library {

inline constexpr const char* kCreateChange = "CREATE";
inline constexpr const char* kModifyChange = "MODIFY";
inline constexpr const char* kRemoveChange = "REMOVE";

std::vector<Notification> ComputeDiffForNotif(const std::vector<DirList>& current,
                                              const std::vector<DirList>& previous, std::int64_t now);

}  // namespace ombrix::library

// What the folder watcher and the remote watcher report: one change per NotificationObj,
// and the bound on the changes that may wait between two `Events` calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix::library {

// At most this many changes wait between two Events calls of one watcher; further
// changes of paths that are not already waiting are dropped, and LastError says how many
// were lost (README.md states it under both watchers).
inline constexpr std::size_t kMaxPendingChanges = 100'000;

// One change as scripts see it (NotificationObj; notification_record.h declares its fields
// to the binding layer).
struct Notification {
  std::int64_t TimeStamp = 0;  // JSTime the change was noticed
  std::string Event;           // the change kind ("CREATE", "WRITE", "MODIFY", ...)
  std::string Object;          // the path concerned
};

// The LastError text of a watcher that dropped `dropped` changes.
inline std::string DroppedChangesText(const char* watcher, std::size_t dropped, std::size_t bound) {
  return std::string(watcher) + ": " + std::to_string(dropped) + " changes dropped, more than " +
         std::to_string(bound) + " were pending";
}

}  // namespace ombrix::library

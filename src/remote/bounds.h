// Bounds on what a remote server can make a client hold or do, whatever it sends: the
// entries of one listing, and how deep a recursive listing, pass or tree removal goes
// below the folder it starts from. A server beyond a bound (a huge or looping tree, a
// listing that never ends) fails the operation with an error that names the bound, so
// memory and stack stay bounded. README.md states the values.
// Thread-safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace ombrix::remote {

// Entries (listing lines) of one folder listing; a recursive listing returns at most as
// many entries in all.
inline constexpr std::size_t kMaxListingEntries = 1'000'000;
// Folder levels below the starting folder of a recursive listing, pass or removal.
inline constexpr int kMaxTreeDepth = 64;

inline std::string ListingBoundError(const std::string& folder) {
  return "listing of [" + folder + "] has more than " + std::to_string(kMaxListingEntries) +
         " entries: refused (limit of entries per listing)";
}

inline std::string DepthBoundError(const std::string& folder) {
  return "folder tree below [" + folder + "] is deeper than " + std::to_string(kMaxTreeDepth) +
         " levels: refused (limit of folder levels)";
}

}  // namespace ombrix::remote

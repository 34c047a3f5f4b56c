// Path normalisation shared by the remote clients: remote paths use "/" separators,
// object-storage keys have neither a leading slash nor (for files) a trailing one.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::remote {

// Backslashes become "/"; then every run of characters other than ASCII letters, digits
// and " ' @ _ / , . ! ~ # $ % ^ & ( ) + = { } ; [ ] - becomes one "_" (so a space or a
// colon turns into "_"; a multi-byte character counts as one run).
std::string EnsurePosix(const std::string& path);

// The path cleaned lexically ("/" separators: repeated slashes collapse, "." elements go,
// ".." removes the element before it, no trailing slash) with a leading "/".
// "a/./b/../c" -> "/a/c"; "" -> "/".
std::string EnsureLeadingSlash(const std::string& path);

// The key prefix of a folder: "" for the bucket's root (the empty path, "/" or any path
// that cleans to the root), else the cleaned path without leading slashes and with one
// trailing "/". "/a//b/" -> "a/b/".
std::string EnsureCloudDirFormat(const std::string& path);

// The key of a file: the cleaned path without leading or trailing slashes.
std::string EnsureCloudFilePathFormat(const std::string& path);

// ---- helpers of the contract and the transfer engine ---------------------------------

// `folder` and `name` joined by "/" and cleaned; an empty side is left out.
std::string JoinPath(const std::string& folder, const std::string& name);

// A pattern split at its last "/": the folder with that slash ("" when there is none)
// and the name pattern after it.
struct SplitPattern {
  std::string folder;
  std::string name;
};
SplitPattern SplitAtLastSlash(const std::string& pattern);

// The last element of a "/"-separated path (the path itself when it has no "/").
std::string BaseName(const std::string& path);

// Everything up to and including the last "/" ("" when there is none).
std::string FolderWithSlash(const std::string& path);

// The folder part of a path pattern (up to and including its last "/") split at every
// "/", with the first `n` elements dropped and the rest joined by "/". A negative `n`
// drops nothing; an `n` beyond the element count drops everything (result "").
// "/data/in/2024/report.csv", 2 -> elements "", data, in, 2024, "" -> "in/2024/".
std::string DropLeadingElements(const std::string& pattern, std::int64_t n);

// A mask that matches `name` literally under the wildcard rules with backslash escapes.
std::string EscapeMask(const std::string& name);

// A mask for the transfer passes, where a backslash is no escape character: the same
// mask for the escaping matcher, with every backslash matching itself.
std::string LiteralBackslashMask(const std::string& mask);

}  // namespace ombrix::remote

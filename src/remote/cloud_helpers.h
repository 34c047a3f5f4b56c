// The routines that the object-storage members share over a Bucket: listing a folder
// (one level or the whole tree), creating folder markers, looking up a path and renaming
// by copy and delete. Each reports failures through the job's LastError only; records
// and console lines are the member's.
//
// Thread-safety: run on the job's script thread.
#pragma once

#include <string>
#include <vector>

#include "library/local_files.h"
#include "remote/bucket.h"
#include "remote/client_options.h"
#include "script/job_context.h"

namespace ombrix::remote {

// The metadata key that carries a file's own modification time (JSTime, decimal).
inline constexpr const char* kTimeMetadataKey = "ombrixts";

// The entries directly below `folder` ("DIR" for common prefixes), named by
// EnsureLeadingSlash(key); the folder's own marker is left out. On a listing error:
// LastError and an empty array.
std::vector<DirList> HelperFuncReadDir(script::JobContext& job, Bucket& bucket, const std::string& folder);

// As HelperFuncReadDir, descending into each folder right after its entry, depth first.
std::vector<DirList> HelperFuncReadDirR(script::JobContext& job, Bucket& bucket, const std::string& folder);

// Writes the marker of every leading part of `path` that has none (the bucket's root
// needs none). Returns "" or, when a marker's write cannot be started, "failed to
// create path" (also set as LastError).
std::string HelperFuncMkdirAll(script::JobContext& job, Bucket& bucket, const std::string& path);

// Looks up the object of `path`, then its folder marker. Found: Valid, Exists, Name as
// given, "FILE" for a non-empty object and "DIR" for an empty one, and the time (from
// the "ombrixts" metadata when `use_metadata` and it holds a positive integer). Missing:
// Valid without Exists. First lookup failed otherwise: neither. Every failed lookup sets
// LastError.
StatObj HelperFuncStat(script::JobContext& job, Bucket& bucket, const std::string& path, bool use_metadata);

// Copies the object at `old_key` to `new_key` and deletes the old one, refusing when the
// destination exists (or cannot be checked). Both keys pass through
// EnsureCloudFilePathFormat. False with LastError on failure; a copy is not undone when
// the delete fails.
bool HelperFuncRename(script::JobContext& job, Bucket& bucket, const std::string& old_key,
                      const std::string& new_key);

}  // namespace ombrix::remote

// Packing files into zip archives from scripts (`Zip`).
//
// A file becomes one entry named by its base name; a folder becomes its own entry plus
// one entry for every folder, file and symbolic link below it, named relative to the
// folder's parent with forward slashes (folders end in a slash), in depth-first order
// with names sorted byte-wise. Files are streamed in at write time, deflated at level 9,
// or stored when their extension names an already compressed format. Every entry keeps
// its modification time (DOS time plus the extended-timestamp field) and its Unix mode.
//
// Thread-safety: no shared state; Zip runs on the job's script thread.
#pragma once

#include <string>
#include <string_view>

#include "script/job_context.h"

namespace ombrix::library {

// Writes `source` (a file or a folder) into a new archive at `archive`, creating missing
// parent folders. The archive file itself is never added, also when it lies inside
// `source`. An existing archive is replaced only by a complete new one: after any
// failure it is left as it was. A source with nothing to add (the archive itself, a
// device, a pipe) is a failure. Returns the empty string on success, else the text of
// the first error.
std::string WriteZipArchive(const std::string& source, const std::string& archive);

// True when a file of this name is stored without compression (.jpg, .zip, ...; the
// extension compared case-insensitively).
bool IsStoredUncompressed(std::string_view name);

// The script function: reports under "ZIP" with the fields `what` and `zipArchive`;
// true when the archive was written. (The binding returns an undefined or null argument
// unchanged before calling it.)
bool Zip(script::JobContext& job, const std::string& source, const std::string& archive);

}  // namespace ombrix::library

// FileLister: the file listings of a remote file client, as the remote watcher uses them.
// Every remote file client (remote::RemoteClient) is one; the watcher lists through it, so
// that each listing reports, counts and sets LastError exactly as the script's own
// ListFiles and ListFilesR calls do.
//
// Thread-safety: a lister belongs to one job and is used by its script thread only.
#pragma once

#include <string>
#include <vector>

#include "library/local_files.h"
#include "script/job_context.h"

namespace ombrix::library {

class FileLister {
 public:
  virtual ~FileLister() = default;
  // The files of `folder` whose bare names match `mask`, each named by its full path; an
  // empty list when the listing failed (the reason is reported and in LastError).
  virtual std::vector<DirList> ListFiles(script::JobContext& job, const std::string& folder,
                                         const std::string& mask) = 0;
  // The same for the whole tree below `folder`, depth first.
  virtual std::vector<DirList> ListFilesR(script::JobContext& job, const std::string& folder,
                                          const std::string& mask) = 0;
};

}  // namespace ombrix::library

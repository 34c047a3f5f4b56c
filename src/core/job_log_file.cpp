/*
 * Saves a job record by creating the folder chain, naming the file after the time and job ID, and
 * writing the JSON text; a failure at any of these steps ends in an empty path.
 */
#include "core/job_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/write_all.h"

namespace ombrix {
namespace fs = std::filesystem;

std::string JobLogFileName(const std::string& job_id, Clock::time_point now) {
  return FileTimeStamp(now) + "." + job_id + ".json";
}

namespace {

bool MakeFolders(const fs::path& folder) {
  std::error_code ec;
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    // mkdir also fails when another thread or process created the folder after the check above, so
    // a folder that exists by now counts as success.
    if (::mkdir(partial.c_str(), 0777) != 0 && !fs::is_directory(partial, ec)) return false;
  }
  return true;
}

bool WriteWhole(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return false;
  bool written = WriteAll(fd, text);
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && written;
}

}  // namespace

fs::path SaveJobLog(const JobInfoObj& job, const fs::path& folder) {
  try {
    if (!MakeFolders(folder)) return {};
    fs::path file = folder / JobLogFileName(job.JobID, Clock::now());
    return WriteWhole(file, ToJsonText(ToJson(job), 2)) ? file : fs::path{};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ombrix

// Job control and monitoring: starting jobs from script files or stored scripts,
// halting them, the live job list and single records, the dashboard gauges, the
// version information and the script syntax checker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "core/process_state.h"
#include "core/text_limits.h"
#include "core/version_check.h"
#include "script/job_runner.h"
#include "service/job_board.h"
#include "store/record_store.h"

namespace ombrix::api {

// What the job handlers use of the service. Every referenced object must outlive the
// handlers made from it.
struct JobApi {
  const RecordStore& store;
  service::JobBoard& board;
  std::shared_ptr<const script::JobEnvironment> env;
  const VersionCheck* version_check = nullptr;  // null: no newer version is ever known
  std::string version;                          // the running program's version text
  // The folders whose files (also in their sub-folders) FILE jobs may name, after
  // symbolic links are resolved: the `filejobfolders` setting. Empty: any file.
  std::vector<std::filesystem::path> file_job_folders;
};

// The largest script file that a FILE job may name: the syntax check reads it whole.
// The same bound as every other text a job reads whole.
inline constexpr std::uintmax_t kMaxScriptFileBytes = kMaxTextBytes;

Handler RunJobAdmin(const JobApi& api);
Handler RunJobAPIKey(const JobApi& api);
Handler StopJobAdmin(const JobApi& api);
Handler StopJobAPIKey(const JobApi& api);
Handler StopAllJobsAdmin(const JobApi& api);
Handler GetRealTime(const JobApi& api);
Handler GetRealTimeOneJob(const JobApi& api);
Handler GetRealTimeOneJobAPIKey(const JobApi& api);
Handler SyntaxCheck(const JobApi& api);
Handler GetGauges(const JobApi& api);
Handler GetInfo(const JobApi& api);

struct SyntaxResult {
  bool passed = false;
  std::string remarks;
};

// Compiles without running, on a thread of its own: the content of `file_name` when it
// is not empty (a file that is unreadable, not a regular file or larger than
// kMaxScriptFileBytes counts as empty code), otherwise `code`.
SyntaxResult DoSyntaxCheck(const script::JobEnvironment& env, const std::string& file_name,
                           const std::string& code);

// A byte rate in the largest unit that keeps it at most 1024, with its gauge maximum.
struct ScaledRate {
  double value = 0;
  std::int64_t max = 11;
  std::string label = "B/s";
};
ScaledRate ScaleRate(double bytes_per_second);

// Processor load from two /proc/stat texts: the busy percentage of each processor
// between them, averaged over the processors and capped at 100; 0 when unusable.
double CpuLoadBetween(const std::string& earlier_stat, const std::string& later_stat);

}  // namespace ombrix::api

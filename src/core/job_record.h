// The job record: one job's state from creation to its job log file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time_text.h"

namespace ombrix {

// A named job parameter; names match case-sensitively.
struct Parameter {
  std::string Name;
  std::string Value;
};

// Decodes a JSON array of {"name": ..., "value": ...} objects; throws
// std::invalid_argument with the decoder's text when it is anything else.
std::vector<Parameter> ParseParameters(std::string_view json_text);

enum class JobStatus : int {
  Queued = 0,
  Starting = 1,
  Running = 2,
  Done = 100,
  Halted = 200,
  Crashed = 201,
  Failed = 202,
};

// The status text ("Queued", ..., "Failed"); empty for a number not in the table.
std::string StatusText(int status);
// Statuses above Running are final.
inline bool IsFinal(int status) { return status > static_cast<int>(JobStatus::Running); }

inline constexpr std::size_t kLogTailLines = 100;
inline constexpr std::string_view kHaltSignalText = "Halt signal received, gracefully stopping job execution";

struct JobInfoObj {
  std::vector<Parameter> Params;
  std::string JobID;
  std::string JobType;
  std::string JobName;
  std::string RunBy;
  std::string RunByDetail;
  int Status = 0;
  std::string StatusString;
  Instant Queued;
  Instant Started;
  Instant Stopped;
  std::string TotRunTime;
  std::int64_t FSWatcherEvents = 0;
  std::int64_t RemoteWatcherEvents = 0;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::int64_t UploadedFiles = 0;
  std::int64_t DownloadedFiles = 0;
  std::int64_t FailedUploads = 0;
  std::int64_t FailedDownloads = 0;
  std::int64_t SkippedUploads = 0;
  std::int64_t SkippedDownloads = 0;
  std::vector<std::string> LogTail;
  std::vector<std::string> StackTrace;
  std::string Node;  // in a cluster: the node that runs the job; empty on a single node

  // Sets Status and keeps StatusString in step with it.
  void SetStatus(JobStatus s);
  void SetStatus(int s);
  // Appends a line, dropping the oldest so that at most kLogTailLines remain.
  void AddToTail(std::string line);
  // Sets Stopped to `now` and TotRunTime to Stopped - Started rounded to the millisecond.
  void MarkStopped(Clock::time_point now);
};

// The record's JSON form, keys in field order; Params never written, logTail,
// stackTrace and node left out when empty.
OrderedJson ToJson(const JobInfoObj& job);
// Appends ToJsonText(ToJson(job)) to `out`, byte for byte, without building a JSON
// value: job lists serialise thousands of records per request.
void AppendJsonText(std::string& out, const JobInfoObj& job);
// The record's JSON text: ToJsonText(ToJson(job)).
std::string ToJsonText(const JobInfoObj& job);

}  // namespace ombrix

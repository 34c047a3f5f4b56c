#include "core/job_record.h"

#include <cctype>
#include <stdexcept>

namespace ombrix {

std::vector<Parameter> ParseParameters(std::string_view json_text) {
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) throw std::invalid_argument("invalid JSON in parameters");
  if (!doc.is_array())
    throw std::invalid_argument("parameters must be a JSON array of {name, value} objects");
  std::vector<Parameter> out;
  for (const Json& item : doc) {
    if (!item.is_object())
      throw std::invalid_argument("a parameter must be a JSON object with name and value");
    Parameter p;
    // Keys match case-insensitively, as JSON decoders of such records usually do.
    for (const auto& [key, field] : item.items()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string* target = lower == "name" ? &p.Name : lower == "value" ? &p.Value : nullptr;
      if (!target || field.is_null()) continue;
      if (!field.is_string()) throw std::invalid_argument("parameter " + lower + " must be a string");
      *target = field.get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string StatusText(int status) {
  switch (static_cast<JobStatus>(status)) {
    case JobStatus::Queued:
      return "Queued";
    case JobStatus::Starting:
      return "Starting";
    case JobStatus::Running:
      return "Running";
    case JobStatus::Done:
      return "Done";
    case JobStatus::Halted:
      return "Halted";
    case JobStatus::Crashed:
      return "Crashed";
    case JobStatus::Failed:
      return "Failed";
  }
  return "";
}

void JobInfoObj::SetStatus(JobStatus s) { SetStatus(static_cast<int>(s)); }

void JobInfoObj::SetStatus(int s) {
  Status = s;
  StatusString = StatusText(s);
}

void JobInfoObj::AddToTail(std::string line) {
  LogTail.push_back(std::move(line));
  if (LogTail.size() > kLogTailLines) {
    LogTail.erase(LogTail.begin(),
                  LogTail.begin() + static_cast<std::ptrdiff_t>(LogTail.size() - kLogTailLines));
  }
}

void JobInfoObj::MarkStopped(Clock::time_point now) {
  Stopped = now;
  auto run = Started ? now - *Started : Clock::duration::zero();
  TotRunTime = FormatDuration(RoundToMillisecond(run));
}

OrderedJson ToJson(const JobInfoObj& j) {
  OrderedJson o = {
      {"jobID", j.JobID},
      {"jobType", j.JobType},
      {"jobName", j.JobName},
      {"runBy", j.RunBy},
      {"runByDetail", j.RunByDetail},
      {"jobStatus", j.Status},
      {"jobStatusString", j.StatusString},
      {"queued", FormatRFC3339(j.Queued)},
      {"started", FormatRFC3339(j.Started)},
      {"stopped", FormatRFC3339(j.Stopped)},
      {"totalRunTime", j.TotRunTime},
      {"fsWatcherEvents", j.FSWatcherEvents},
      {"remoteWatcherEvents", j.RemoteWatcherEvents},
      {"bytesUp", j.BytesUp},
      {"bytesDown", j.BytesDown},
      {"uploadedFiles", j.UploadedFiles},
      {"downloadedFiles", j.DownloadedFiles},
      {"failedUploads", j.FailedUploads},
      {"failedDownloads", j.FailedDownloads},
      {"skippedUploads", j.SkippedUploads},
      {"skippedDownloads", j.SkippedDownloads},
  };
  if (!j.LogTail.empty()) o["logTail"] = j.LogTail;
  if (!j.StackTrace.empty()) o["stackTrace"] = j.StackTrace;
  if (!j.Node.empty()) o["node"] = j.Node;
  return o;
}

}  // namespace ombrix

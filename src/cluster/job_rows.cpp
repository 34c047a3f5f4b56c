/*
 * Converts jobs between their in-memory form and what the job table stores. JobFromJson rebuilds a
 * record field by field through small readers that turn an absent or mistyped value into a
 * default, so one odd field does not lose the job. SealTask writes a runner as JSON with a kind
 * tag and encrypts it; OpenTask decrypts, reads the tag and builds the matching runner. The two
 * must agree on the tags and key names, because a mismatch shows up only when a job is opened to
 * run.
 */
#include "cluster/job_rows.h"

#include "store/record_crypto.h"
#include "store/rfc3339_parse.h"

namespace ombrix::cluster {
namespace {

// An absent key and a value of another type both read as an empty string, so callers cannot tell
// them apart from a stored empty text.
std::string Text(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts JSON integers only: 7 reads as 7, while 7.5 or "7" reads as 0.
std::int64_t Number(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::vector<std::string> Lines(const Json& json, const char* key) {
  std::vector<std::string> out;
  auto it = json.find(key);
  if (it == json.end() || !it->is_array()) return out;
  for (const Json& line : *it) {
    if (line.is_string()) out.push_back(line.get<std::string>());
  }
  return out;
}

// A missing or unparsable time becomes a default Instant, because Text gives an empty string that
// fails to parse.
Instant When(const Json& json, const char* key) {
  std::optional<Instant> when = ParseRFC3339(Text(json, key));
  return when ? *when : Instant();
}

OrderedJson ParamsJson(const std::vector<Parameter>& params) {
  OrderedJson out = OrderedJson::array();
  for (const Parameter& p : params) out.push_back({{"name", p.Name}, {"value", p.Value}});
  return out;
}

// Keeps the stored order and any repeated names; an entry without a name or value still yields a
// Parameter, with an empty string in that place.
std::vector<Parameter> ParamsFrom(const Json& json) {
  std::vector<Parameter> out;
  auto it = json.find("params");
  if (it == json.end() || !it->is_array()) return out;
  for (const Json& p : *it) out.push_back({Text(p, "name"), Text(p, "value")});
  return out;
}

}  // namespace

// Only the jobID key is required. A record stripped of logTail, as ReadJobs selects it, therefore
// still reads, with an empty tail.
std::optional<JobInfoObj> JobFromJson(const Json& json) {
  if (!json.is_object() || !json.contains("jobID")) return std::nullopt;
  JobInfoObj job;
  job.JobID = Text(json, "jobID");
  job.JobType = Text(json, "jobType");
  job.JobName = Text(json, "jobName");
  job.RunBy = Text(json, "runBy");
  job.RunByDetail = Text(json, "runByDetail");
  job.SetStatus(static_cast<int>(Number(json, "jobStatus")));
  job.Queued = When(json, "queued");
  job.Started = When(json, "started");
  job.Stopped = When(json, "stopped");
  job.TotRunTime = Text(json, "totalRunTime");
  job.FSWatcherEvents = Number(json, "fsWatcherEvents");
  job.RemoteWatcherEvents = Number(json, "remoteWatcherEvents");
  job.BytesUp = Number(json, "bytesUp");
  job.BytesDown = Number(json, "bytesDown");
  job.UploadedFiles = Number(json, "uploadedFiles");
  job.DownloadedFiles = Number(json, "downloadedFiles");
  job.FailedUploads = Number(json, "failedUploads");
  job.FailedDownloads = Number(json, "failedDownloads");
  job.SkippedUploads = Number(json, "skippedUploads");
  job.SkippedDownloads = Number(json, "skippedDownloads");
  job.LogTail = Lines(json, "logTail");
  job.StackTrace = Lines(json, "stackTrace");
  job.Node = Text(json, "node");
  return job;
}

std::string SealTask(const service::JobTask::Runner& runner, const Sha256Digest& key) {
  OrderedJson task = std::visit(
      [](const auto& r) -> OrderedJson {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, script::FileRunner>) {
          return {
              {"kind", "file"}, {"jobID", r.JobID}, {"file", r.FileName}, {"params", ParamsJson(r.Params)}};
        } else {
          // Any runner type other than FileRunner lands here, so a new alternative in the variant
          // needs its own branch, and a kind that OpenTask knows.
          return {{"kind", "script"},
                  {"jobID", r.JobID},
                  {"scriptID", r.ScriptID},
                  {"code", r.ScriptCode},
                  {"params", ParamsJson(r.Params)}};
        }
      },
      runner);
  return CryptoMarshal(key, task);
}

std::optional<service::JobTask::Runner> OpenTask(std::string_view sealed, const Sha256Digest& key) {
  StoreResult<Json> task = CryptoUnmarshal(key, sealed);
  if (!task.ok() || !task->is_object()) return std::nullopt;
  std::string kind = Text(*task, "kind");
  if (kind == "file") {
    return script::FileRunner{
        .FileName = Text(*task, "file"), .Params = ParamsFrom(*task), .JobID = Text(*task, "jobID")};
  }
  if (kind == "script") {
    return script::ScriptRunner{.ScriptID = Text(*task, "scriptID"),
                                .ScriptCode = Text(*task, "code"),
                                .Params = ParamsFrom(*task),
                                .JobID = Text(*task, "jobID")};
  }
  // An unknown kind yields nothing instead of a guessed runner.
  return std::nullopt;
}

}  // namespace ombrix::cluster

/*
 * Decodes job parameters, keeps a record's derived fields in step with its status and times, and
 * serialises records to JSON. AppendJsonText is the one place that names the output fields:
 * ToJsonText wraps it and ToJson parses its result back, so a field added there appears in both
 * the text and the value form. Strings take a fast path when they are plain ASCII and otherwise go
 * through the JSON library.
 */
#include "core/job_record.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace ombrix {

std::vector<Parameter> ParseParameters(std::string_view json_text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a library
  // exception, so callers see std::invalid_argument for bad syntax as well as for a wrong shape.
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
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF, which bytes above 0x7f can be as plain char.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string* target = lower == "name" ? &p.Name : lower == "value" ? &p.Value : nullptr;
      // Unknown keys and nulls leave the parameter as it is: {"Name":"a","x":1} gives Name "a" and
      // an empty Value. When two keys differ only in case, the later one in sorted order wins, so
      // "name" beats "NAME".
      if (!target || field.is_null()) continue;
      if (!field.is_string()) throw std::invalid_argument("parameter " + lower + " must be a string");
      *target = field.get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string StatusText(int status) {
  // The enum has int as its fixed underlying type, so casting any int is valid; unlisted numbers
  // match no case and reach the empty return.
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
    // Usually this drops one line, 101 becoming 100, but a tail that was already longer is cut to
    // the limit in one step.
    LogTail.erase(LogTail.begin(),
                  LogTail.begin() + static_cast<std::ptrdiff_t>(LogTail.size() - kLogTailLines));
  }
}

void JobInfoObj::MarkStopped(Clock::time_point now) {
  Stopped = now;
  // A job that ends without ever having started gets a run time of zero.
  auto run = Started ? now - *Started : Clock::duration::zero();
  TotRunTime = FormatDuration(RoundToMillisecond(run));
}

namespace {

// `text` as a JSON string, exactly as ToJsonText writes it. Printable ASCII that needs
// no escape (nearly every field) is copied; anything else goes through the JSON library,
// so both agree on every byte.
void AppendString(std::string& out, std::string_view text) {
  // Quotes, backslashes and control characters need JSON escapes, and '<', '>' and '&' are escaped
  // by ToJsonText. This test must reject every character that ToJsonText would change, or the two
  // paths would give different text.
  bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += ToJsonText(OrderedJson(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void AppendInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, list[i]);
  }
  out += ']';
}

}  // namespace

void AppendJsonText(std::string& out, const JobInfoObj& j) {
  bool first = true;
  auto key = [&out, &first](std::string_view name) {
    // Only the first key goes without a comma, giving {"jobID":...,"jobType":... . Names are
    // written unescaped, so they must be plain literals.
    out += first ? "\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    AppendString(out, value);
  };
  auto number = [&](std::string_view name, std::int64_t value) {
    key(name);
    AppendInteger(out, value);
  };
  out += '{';
  // The order of these calls is the key order of the output, which the ordered value built by
  // ToJson also keeps.
  text("jobID", j.JobID);
  text("jobType", j.JobType);
  text("jobName", j.JobName);
  text("runBy", j.RunBy);
  text("runByDetail", j.RunByDetail);
  number("jobStatus", j.Status);
  text("jobStatusString", j.StatusString);
  text("queued", FormatRFC3339(j.Queued));
  text("started", FormatRFC3339(j.Started));
  text("stopped", FormatRFC3339(j.Stopped));
  text("totalRunTime", j.TotRunTime);
  number("fsWatcherEvents", j.FSWatcherEvents);
  number("remoteWatcherEvents", j.RemoteWatcherEvents);
  number("bytesUp", j.BytesUp);
  number("bytesDown", j.BytesDown);
  number("uploadedFiles", j.UploadedFiles);
  number("downloadedFiles", j.DownloadedFiles);
  number("failedUploads", j.FailedUploads);
  number("failedDownloads", j.FailedDownloads);
  number("skippedUploads", j.SkippedUploads);
  number("skippedDownloads", j.SkippedDownloads);
  if (!j.LogTail.empty()) {
    key("logTail");
    AppendStrings(out, j.LogTail);
  }
  if (!j.StackTrace.empty()) {
    key("stackTrace");
    AppendStrings(out, j.StackTrace);
  }
  if (!j.Node.empty()) text("node", j.Node);
  out += '}';
}

std::string ToJsonText(const JobInfoObj& job) {
  std::string out;
  AppendJsonText(out, job);
  return out;
}

// The text writer above names the fields once; the value form is read back from it.
OrderedJson ToJson(const JobInfoObj& job) { return OrderedJson::parse(ToJsonText(job)); }

}  // namespace ombrix

/*
 * Provides the plain C++ helpers behind the global script functions: lexical path handling, number
 * padding, job log and parameter access, a sleep that a halt can cut short, and the ordering of
 * listings. The path, padding and sorting functions work only on their arguments. The others take
 * a JobContext and reach the job table, the halt state or the record store through it. SortIndexes
 * yields positions rather than sorted entries, so the caller moves its own values.
 */
#include "script/global_functions.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/text_limits.h"
#include "core/write_all.h"
#include "script/reporting.h"
#include "store/record_store.h"

namespace ombrix::script {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A ".." removes the last kept part unless that is itself "..". With nothing to remove, a
    // relative path keeps it and a rooted one drops it: "a/../../b" becomes "../b", while "/../b"
    // becomes "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string ExtractPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // The slash stays in the cut text so that "/x" yields "/" and not ".".
  return CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string ExtractName(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string ExtractExt(const std::string& path) {
  // The scan stops at the last slash: "a.d/b" has no extension, and "x.tar.gz" gives ".gz".
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return "";
}

std::string NumToStrPad(std::int64_t number, std::int64_t width) {
  // A script-chosen width must not make the job build gigabytes of padding.
  auto limit = static_cast<std::int64_t>(kMaxTextBytes);
  if (width > limit || width < -limit) return "";
  std::string digits = std::to_string(number);
  if (width < 0) {
    std::size_t w = static_cast<std::size_t>(-(width + 1)) + 1;
    if (digits.size() < w) digits.append(w - digits.size(), ' ');
    return digits;
  }
  std::size_t w = static_cast<std::size_t>(width);
  if (digits.size() >= w) return digits;
  std::size_t at = number < 0 ? 1 : 0;  // zeros go after the sign
  // With width 4, -5 gets two zeros at index 1 and becomes "-005".
  digits.insert(at, w - digits.size(), '0');
  return digits;
}

bool Log(JobContext& job, const std::string& text) {
  job.Process().jobs.Update(job.CurrentJobID(), [&](JobInfoObj& record) { record.AddToTail(text); });
  if (job.ConsoleFeedback()) WriteAll(STDOUT_FILENO, text + "\n");
  return true;
}

std::optional<std::string> GetParam(JobContext& job, const std::string& name) {
  Operation op(job, "GET-PARAM", Latency::BeforeStatus);
  op.With("paramName", name);
  op.Console("~~ GET-PARAM " + name);
  std::optional<std::string> value;
  if (auto record = job.Process().jobs.Get(job.CurrentJobID())) {
    for (const Parameter& p : record->Params) {
      if (p.Name == name) {
        // The first matching name decides, so an empty value there counts as not found even if a
        // later entry has one.
        if (!p.Value.empty()) value = p.Value;
        break;
      }
    }
  }
  if (value) {
    op.Record(200, "parameter found");
  } else {
    op.Record(500, "parameter not found");
  }
  return value;
}

// Every slice waits on the job's halt wake-up as well, so a halt ends the sleep at once
// instead of at the end of the slice.
bool Sleep(JobContext& job, std::int64_t ms) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  if (ms <= 0) return false;
  if (ms < 500) {
    job.WaitUnlessHalted(steady_clock::now() + milliseconds(ms));
    return true;
  }
  // This gives at least two slices, none shorter than 200 ms: 1099 ms becomes five of 219 ms, with
  // the division's remainder dropped.
  std::int64_t count = ms / 200;
  for (std::int64_t i = 0; i < count; ++i) {
    if (job.WaitUnlessHalted(steady_clock::now() + milliseconds(ms / count)) == JobContext::Wake::Halted)
      break;
    if (job.Process().HaltRequested(job.CurrentJobID())) break;  // a halt or the service's shutdown
  }
  return true;
}

std::string GetSecret(JobContext& job, const std::string& name) {
  const RecordStore* records = job.Store();
  // A missing store, a failed load and an empty secret all look the same to the caller.
  if (!records) return "";
  auto secret = records->Load<SecretObj>(name);
  return secret.ok() ? secret->Secret : "";
}

bool SortIndexes(const std::vector<SortKey>& keys, const std::string& by, std::int64_t order,
                 std::vector<std::size_t>& indexes) {
  if (by != "name" && by != "size" && by != "time") return false;
  indexes.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) indexes[i] = i;
  auto less = [&](std::size_t a, std::size_t b) {
    const SortKey &x = keys[a], &y = keys[b];
    if (by == "name") return x.name < y.name;
    if (by == "size") return x.size < y.size;
    return x.time < y.time;
  };
  if (order != 0) {
    std::sort(indexes.begin(), indexes.end(), less);
  } else {
    // Descending order swaps the operands instead of negating the result, since std::sort needs
    // equal elements to compare false both ways. Sizes 30, 10, 20 give {0, 2, 1} here and {1, 2,
    // 0} above.
    std::sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
  }
  return true;
}

}  // namespace ombrix::script

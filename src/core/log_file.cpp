/*
 * Turns log fields into JSON lines and appends them to a file rotated by size. JsonLineLog::Write
 * filters by level, builds the record and hands the finished line to RotatingLogFile::Write, which
 * takes the mutex, opens the file on demand, rotates it if the line would not fit, and appends.
 * The methods ending in Locked rely on that mutex being held already. The time format is one
 * atomic shared by all logs of the process.
 */
#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/write_all.h"

namespace ombrix {
namespace fs = std::filesystem;
namespace {

std::atomic<LogTimeFormat> g_time_format{LogTimeFormat::JSTime};

// Backup names sort by time: "log-" + fixed-width UTC stamp + ".json".
bool IsBackupName(const std::string& name) {
  // Pruning deletes by this test, so it must not match the live log file's own name.
  return name.size() == std::string_view("log-2022-02-17T11-44-59.123.json").size() &&
         name.rfind("log-", 0) == 0 && name.ends_with(".json");
}

}  // namespace

RotatingLogFile::RotatingLogFile(fs::path file, LogLimits limits, std::function<Clock::time_point()> now)
    : file_(std::move(file)), limits_(limits), now_(std::move(now)) {}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingLogFile::BackupName(Clock::time_point when) {
  // For example, 1645098299123 ms splits into 1645098299 s, which is 2022-02-17T11-44-59, and the
  // suffix 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  char name[64];
  std::snprintf(name, sizeof name, "log-%s.%03lld.json", stamp, static_cast<long long>(ms % 1000));
  return name;
}

bool RotatingLogFile::OpenLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  // An error here is ignored because the open below then fails and reports it.
  fs::create_directories(file_.parent_path(), ec);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // Starting from the existing length makes the size limit hold across restarts.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingLogFile::RotateLocked() {
  ::close(fd_);
  // Marks the file as closed, so that the next OpenLocked opens file_ again. If the rename fails,
  // that call finds the old file and goes on appending to it.
  fd_ = -1;
  std::error_code ec;
  fs::rename(file_, file_.parent_path() / BackupName(now_()), ec);
  PruneLocked();
}

void RotatingLogFile::PruneLocked() {
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file_.parent_path(), ec)) {
    if (IsBackupName(entry.path().filename().string())) backups.push_back(entry.path());
  }
  // All paths share one folder and the stamps have fixed width, so descending order puts the
  // newest first.
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  std::string oldest_kept = BackupName(now_() - limits_.max_age);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // The index equals the number of newer backups: with a limit of 3, indexes 0 to 2 stay unless
    // their name sorts before the age cutoff.
    if (i >= limits_.max_backups || backups[i].filename().string() < oldest_kept) fs::remove(backups[i], ec);
  }
}

bool RotatingLogFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!OpenLocked()) return false;
  // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte line
  // rotates. The test for an empty file lets a line longer than the whole limit be written instead
  // of moving an empty file aside.
  if (size_ > 0 && size_ + line.size() > limits_.max_bytes) {
    RotateLocked();
    if (!OpenLocked()) return false;
  }
  bool ok = WriteAll(fd_, line);
  if (ok) size_ += line.size();
  return ok;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fatal:
      return "fatal";
  }
  return "info";
}

LogLevel LevelFromEnvironment() {
  const char* v = std::getenv("ombrix_loglevel");
  // The null check must come first, since a string_view cannot be built from a null pointer.
  return v && std::string_view(v) == "debug" ? LogLevel::Debug : LogLevel::Info;
}

// `now` is copied into file_ before it is moved into now_; this depends on file_ being declared
// first.
JsonLineLog::JsonLineLog(fs::path file, LogLevel min_level, LogLimits limits,
                         std::function<Clock::time_point()> now)
    : file_(std::move(file), limits, now), min_level_(min_level), now_(std::move(now)) {}

void JsonLineLog::SetTimeFormat(LogTimeFormat format) { g_time_format.store(format); }

void JsonLineLog::Write(LogLevel level, const OrderedJson& fields) {
  if (level < min_level_.load()) return;
  OrderedJson record = {{"level", LevelName(level)}};
  if (fields.is_object()) {
    // A field named "level" replaces the value set above but keeps its first position.
    for (const auto& [key, value] : fields.items()) record[key] = value;
  }
  Clock::time_point now = now_();
  if (g_time_format.load() == LogTimeFormat::RFC3339) {
    record["time"] = FormatRFC3339(now);
  } else {
    record["time"] = ToJSTime(now);
  }
  // Compact output escapes line feeds inside strings, so the one added here is the record's only
  // one. The result is dropped: a failed write does not reach the caller.
  file_.Write(ToJsonText(record) + "\n");
}

}  // namespace ombrix

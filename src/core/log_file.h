// The program log and the web request log: JSON lines in size-rotated files.
//
// Each record is one line, `level` first, the writer's fields in order, `time` last,
// written with one write call, so lines from different threads never mix. A file that
// would grow past 5 MiB is moved aside as log-<UTC time>.json and a new one started; at
// most 3 moved-aside files are kept, none older than 28 days.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/program_log.h"
#include "core/time_text.h"

namespace ombrix {

struct LogLimits {
  std::uint64_t max_bytes = 5ull * 1024 * 1024;
  std::size_t max_backups = 3;
  std::chrono::hours max_age{28 * 24};
};

class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path file, LogLimits limits = {},
                  std::function<Clock::time_point()> now = Clock::now);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends `line` (which ends with a line feed). False when the file cannot be written.
  bool Write(std::string_view line);

  // "log-2022-02-17T11-44-59.123.json" for a rotation at that UTC time.
  static std::string BackupName(Clock::time_point when);

 private:
  bool OpenLocked();
  void RotateLocked();
  void PruneLocked();

  std::filesystem::path file_;
  LogLimits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

enum class LogTimeFormat { JSTime, RFC3339 };

// A ProgramLog over a rotating file with a minimum level.
class JsonLineLog final : public ProgramLog {
 public:
  JsonLineLog(std::filesystem::path file, LogLevel min_level, LogLimits limits = {},
              std::function<Clock::time_point()> now = Clock::now);
  void Write(LogLevel level, const OrderedJson& fields) override;
  void SetLevel(LogLevel level) { min_level_.store(level); }

  // How every log of the process writes `time`: JSTime numbers until the service
  // switches all logs to RFC 3339.
  static void SetTimeFormat(LogTimeFormat format);

 private:
  RotatingLogFile file_;
  std::atomic<LogLevel> min_level_;
  std::function<Clock::time_point()> now_;
};

const char* LevelName(LogLevel level);

// Debug when the environment variable ombrix_loglevel is exactly "debug", else info.
LogLevel LevelFromEnvironment();

}  // namespace ombrix

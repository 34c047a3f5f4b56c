// The program log as the job code sees it: one record per call, fields in the order
// the writer gave them. The file-backed writer lives with the log set-up; `run`
// uses DiscardingProgramLog because it opens no log file.
#pragma once

#include "core/json.h"

namespace ombrix {

enum class LogLevel { Debug, Info, Warn, Error, Fatal };

class ProgramLog {
 public:
  virtual ~ProgramLog() = default;
  // `fields` is an object; the writer puts `level` before and `time` after it.
  virtual void Write(LogLevel level, const OrderedJson& fields) = 0;
  void Info(const OrderedJson& fields) { Write(LogLevel::Info, fields); }
};

class DiscardingProgramLog final : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson&) override {}
};

}  // namespace ombrix

// What library code sees of the job that called it. Engine-free: library functions are
// plain C++ written against this interface; the script layer implements it on top of
// the job's interpreter.
//
// Thread-safety: a JobContext belongs to its job's script thread; call it only there.
#pragma once

#include <chrono>
#include <string>

#include "core/process_state.h"
#include "core/program_log.h"

namespace ombrix {
class RecordStore;
}

namespace ombrix::script {

class JobContext {
 public:
  virtual ~JobContext() = default;
  // The current value of the script's `JobID` global (scripts may overwrite it).
  virtual std::string CurrentJobID() const = 0;
  // The job ID the interpreter was prepared for; job-bound functions use this one.
  virtual const std::string& BoundJobID() const = 0;
  // The truthiness of the script's current `ConsoleFeedback` global.
  virtual bool ConsoleFeedback() const = 0;
  // Sets the script's `LastError` global.
  virtual void SetLastError(const std::string& text) = 0;
  virtual ProgramLog& Log() = 0;
  virtual ProcessState& Process() = 0;
  // The configuration store (named secrets and the like); null when the job has none.
  virtual const RecordStore* Store() const = 0;

  // Why WaitUnlessHalted returned.
  enum class Wake { Deadline, Ready, Halted };
  // Blocks the job's thread until `until`, until `fd` (when not -1) is readable, or until
  // the job is asked to stop (its halt request or the service's shutdown), whichever
  // comes first. A halt wakes the wait at once where the context is told of halts (the
  // job runner's interpreter); this base version looks every 20 ms.
  virtual Wake WaitUnlessHalted(std::chrono::steady_clock::time_point until, int fd = -1);
  // A descriptor that becomes readable once the job is asked to stop, for waits on
  // sockets (poll it beside them); -1 when the context offers none.
  virtual int HaltWakeFd() const { return -1; }
};

}  // namespace ombrix::script

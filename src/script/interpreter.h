// One job's JavaScript interpreter: a fresh engine context created, used and destroyed
// on the thread that runs the job, with its event loop (timers), `console`, the state
// globals and whatever library the job installs through the binding layer.
//
// Thread-safety: everything but the HaltSwitch belongs to the creating thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "script/job_context.h"

struct JSContext;

namespace ombrix::script {

class Binder;

// Process-wide engine start: once, on the main thread, before any interpreter exists.
// Interpreters then run on other threads (the engine allows one context per thread).
void InitEngine();
// After the last interpreter is gone.
void ShutdownEngine();

// How a script run ended.
struct ScriptOutcome {
  enum class Kind {
    Ok,             // the script and every pending timer finished
    Exception,      // an uncaught script exception or a compile error; text: message and stack lines
    Halted,         // interrupted by a halt request; text: halt message and script position
    Ended,          // a library function ended the run (EndScript); text: its reason
    InternalError,  // a library function failed unexpectedly; text: the error
  };
  Kind kind = Kind::Ok;
  std::string text;
};

// Stops a running job from any thread: interrupts script code at the next instruction
// boundary and wakes the event loop when it waits for a timer. Outlives its interpreter
// safely, so watchers may keep it.
class HaltSwitch {
 public:
  HaltSwitch();
  ~HaltSwitch();
  HaltSwitch(const HaltSwitch&) = delete;
  HaltSwitch& operator=(const HaltSwitch&) = delete;

  void Request();
  bool requested() const { return requested_.load(); }
  // Readable once Request() has run, so that waits on file descriptors (a child
  // process, a socket) wake at once; -1 when the system had no descriptor to spare.
  int wake_fd() const { return wake_fd_; }

 private:
  friend class Interpreter;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  JSContext* cx_ = nullptr;  // set only while the interpreter's context exists
  std::atomic<bool> requested_{false};
};

// The default heap limit of one job: with the default 32 runners busy, 2 GiB in all.
inline constexpr std::size_t kDefaultJobHeapBytes = std::size_t{64} << 20;
// Below this an interpreter cannot even set up the function library.
inline constexpr std::size_t kMinJobHeapBytes = std::size_t{16} << 20;

struct InterpreterOptions {
  std::string job_id;
  // Folders searched by `require` for bare module names, in order.
  std::vector<std::string> module_folders;
  // The configuration store the job may read (secrets); may be null.
  const RecordStore* store = nullptr;
  // Upper bound of the job's engine memory: the garbage-collected heap and the buffers
  // its things own (heap_guard.h). Reaching it ends the run with an "out of memory" text.
  std::size_t heap_limit_bytes = kDefaultJobHeapBytes;
};

class Interpreter final : public JobContext {
 public:
  Interpreter(InterpreterOptions options, ProcessState& process, ProgramLog& log,
              std::shared_ptr<HaltSwitch> halt = std::make_shared<HaltSwitch>());
  ~Interpreter() override;
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Installs `require` (with the `util` and `console` built-ins), `console`, the timer
  // functions and the state globals, then calls `install` to add library functions. Throws std::runtime_error
  // when the engine fails.
  void Prepare(const std::function<void(Binder&)>& install = {});

  // Compiles and runs `source` under `script_name`, then runs timer callbacks until
  // none is pending. A top-level error is kept while pending timers still run; a halt,
  // an ended run or an error inside a timer callback stops the loop at once.
  ScriptOutcome Run(const std::string& script_name, const std::string& source);

  // Compiles without running: Ok or Exception with the compile error.
  ScriptOutcome Check(const std::string& script_name, const std::string& source);

  const std::shared_ptr<HaltSwitch>& halt_switch() const { return halt_; }
  // True when this interpreter took the engine context that its thread kept from an
  // earlier job: a fresh global in it, with nothing of that job left.
  bool InKeptContext() const;

  // JobContext
  std::string CurrentJobID() const override;
  const std::string& BoundJobID() const override { return options_.job_id; }
  bool ConsoleFeedback() const override;
  void SetLastError(const std::string& text) override;
  ProgramLog& Log() override { return log_; }
  ProcessState& Process() override { return process_; }
  const RecordStore* Store() const override { return options_.store; }
  // Wakes at once on a request of this interpreter's halt switch (the job runner's halt
  // watcher requests it the moment a halt or the shutdown is stored).
  Wake WaitUnlessHalted(std::chrono::steady_clock::time_point until, int fd = -1) override;
  int HaltWakeFd() const override { return halt_->wake_fd(); }

 private:
  struct Engine;
  InterpreterOptions options_;
  ProcessState& process_;
  ProgramLog& log_;
  std::shared_ptr<HaltSwitch> halt_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace ombrix::script

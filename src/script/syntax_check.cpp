#include "script/syntax_check.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/program_log.h"

namespace ombrix::script {
namespace {

struct Request {
  const std::string& name;
  const std::string& source;
  std::promise<ScriptOutcome> done;
};

class Checker {
 public:
  ScriptOutcome Check(const std::string& name, const std::string& source) {
    Request request{name, source, {}};
    std::future<ScriptOutcome> done = request.done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) throw std::runtime_error("the JavaScript engine is shutting down");
      if (threads_.empty()) {
        for (unsigned i = 0; i < kThreads(); ++i) threads_.emplace_back([this] { Serve(); });
      }
      queue_.push_back(&request);
    }
    wake_.notify_one();
    return done.get();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    std::lock_guard lock(mutex_);
    threads_.clear();
    stopping_ = false;  // a later InitEngine may check again
  }

 private:
  // As many checking threads as processors (at least two), so that one long check
  // never holds up the others.
  static unsigned kThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

  // Runs on each checking thread, which owns its interpreter from creation to end.
  void Serve() {
    ProcessState process;
    DiscardingProgramLog log;
    std::unique_ptr<Interpreter> interpreter;
    auto fresh = [&] {
      interpreter = std::make_unique<Interpreter>(InterpreterOptions{.job_id = "no-job-id"}, process, log);
    };
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and nothing left to answer
        request = queue_.front();
        queue_.pop_front();
      }
      try {
        if (!interpreter) fresh();
        ScriptOutcome outcome = interpreter->Check(request->name, request->source);
        if (outcome.kind == ScriptOutcome::Kind::InternalError) {
          // Perhaps the earlier checks' garbage at the heap limit: a fresh interpreter,
          // as every check once had, gives the answer.
          fresh();
          outcome = interpreter->Check(request->name, request->source);
          if (outcome.kind == ScriptOutcome::Kind::InternalError) interpreter.reset();
        }
        request->done.set_value(std::move(outcome));
      } catch (...) {
        interpreter.reset();
        request->done.set_exception(std::current_exception());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Never destroyed: a process that ends without ShutdownEngine must not wait for, or
// pull the lock from under, a checking thread.
Checker& TheChecker() {
  static Checker* checker = new Checker;
  return *checker;
}

}  // namespace

ScriptOutcome CheckSyntax(const std::string& script_name, const std::string& source) {
  return TheChecker().Check(script_name, source);
}

void StopSyntaxChecker() { TheChecker().Stop(); }

}  // namespace ombrix::script

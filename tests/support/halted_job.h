// Hang guard for the service's job path: runs a script as a pool job does (through the
// job registry), halts it through the registry once it waits, and tells how it ended.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "library/library.h"
#include "script/job_runner.h"
#include "support/temp_dir.h"

namespace ombrix::testing {

struct HaltedJob {
  std::chrono::steady_clock::duration took;  // from the halt request until the job ended
  std::string status;                        // the status its record ended with
};

// Runs `source` as job "WAITER", waits until it is Running and has logged a line, lets
// `settle` pass so that it sits inside its wait, then halts it.
inline HaltedJob HaltWhileWaiting(const std::string& source, std::chrono::milliseconds settle) {
  class DiscardLog : public ProgramLog {
   public:
    void Write(LogLevel, const OrderedJson&) override {}
  };
  TempDir dir;
  ProcessState process;
  DiscardLog log;
  script::JobEnvironment env{.process = process,
                             .log = log,
                             .config = ConfigDir{dir.path() / "cfg"},
                             .install_library = library::InstallLibrary};
  script::ScriptRunner task{"waiter", source, {}, "WAITER"};
  std::thread job([&] { task.Run(env); });
  auto waiting = [&] {
    auto r = process.jobs.Get("WAITER");
    return r && r->Status == static_cast<int>(JobStatus::Running) && !r->LogTail.empty();
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !waiting() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(settle);
  auto asked = std::chrono::steady_clock::now();
  process.halts.Store("WAITER");
  job.join();
  return {std::chrono::steady_clock::now() - asked, process.jobs.Get("WAITER")->StatusString};
}

}  // namespace ombrix::testing

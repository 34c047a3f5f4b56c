// Runs a script the way a job does (record in the registry, library installed,
// interpreter on its own thread) and keeps what it reported, for library tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "script/binding.h"
#include "script/globals.h"
#include "support/engine.h"

namespace ombrix::testing {

class RecordingLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson& fields) override {
    std::lock_guard lock(mutex_);
    records_.push_back(fields);
  }
  std::vector<OrderedJson> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<OrderedJson> records_;
};

struct ScriptJobResult {
  script::ScriptOutcome outcome;
  std::vector<std::string> seen;  // what the script passed to seen(text)
  std::string last_error;         // String(LastError) at the end
  std::string stdout_text;        // console feedback printed while it ran
  JobInfoObj record;              // the job record afterwards (LogTail, counters)
  std::vector<OrderedJson> log;   // program-log records, in order
};

// Runs `source` with the whole library and `seen(text)`; `job_id` names the record.
// `during` runs on the calling thread while the script does (to request a halt, say);
// `settings` are the library's settings; `store` is the job's record store (secrets);
// `install` registers more functions or classes next to the library.
inline ScriptJobResult RunScriptJob(const std::string& source, const std::string& job_id,
                                    const std::function<void(ProcessState&)>& during,
                                    const library::LibrarySettings& settings, const RecordStore* store = nullptr,
                                    const std::function<void(script::Binder&)>& install = {}) {
  ProcessState process;
  RecordingLog log;
  JobInfoObj record;
  record.JobID = job_id;
  record.SetStatus(JobStatus::Running);
  process.jobs.Set(record);
  ScriptJobResult r;
  ::testing::internal::CaptureStdout();
  std::thread job([&] {
    script::Interpreter in({.job_id = job_id, .store = store}, process, log);
    in.Prepare([&](script::Binder& bind) {
      script::InstallGlobals(bind);
      library::InstallLibraryWith(bind, settings);
      bind.Function("seen", [&](const std::string& s) { r.seen.push_back(s); });
      if (install) install(bind);
    });
    r.outcome = in.Run("test.js", source + "\n;seen('LastError=' + String(LastError));");
  });
  if (during) during(process);
  job.join();
  r.stdout_text = ::testing::internal::GetCapturedStdout();
  if (!r.seen.empty() && r.seen.back().rfind("LastError=", 0) == 0) {
    r.last_error = r.seen.back().substr(10);
    r.seen.pop_back();
  }
  r.record = *process.jobs.Get(job_id);
  r.log = log.records();
  return r;
}

inline ScriptJobResult RunScriptJob(const std::string& source, const std::string& job_id = "TESTJOB",
                                    const std::function<void(ProcessState&)>& during = {},
                                    const RecordStore* store = nullptr,
                                    const std::function<void(script::Binder&)>& install = {}) {
  return RunScriptJob(source, job_id, during, library::LibrarySettings{}, store, install);
}

inline ScriptJobResult RunScriptJob(const std::string& source, const std::string& job_id,
                                    const std::function<void(ProcessState&)>& during,
                                    const std::function<void(script::Binder&)>& install) {
  return RunScriptJob(source, job_id, during, library::LibrarySettings{}, nullptr, install);
}

}  // namespace ombrix::testing

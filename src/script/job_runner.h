// The one procedure that runs a script as a job, in its three variants: the `run`
// command in the foreground, FileRunner (a script file) and ScriptRunner (a stored
// script's code) as worker-pool tasks.
//
// Each run gives the job a record in the job registry, runs the script in a fresh
// interpreter on the calling thread while a halt watcher stands by, and turns the way
// it ended into Done, Halted or Crashed, a job log file and program-log records.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config_dir.h"
#include "core/crypto.h"
#include "core/job_record.h"
#include "core/process_state.h"
#include "core/program_log.h"
#include "script/interpreter.h"
#include "store/record_medium.h"

namespace ombrix::script {

class Binder;

struct JobEnvironment {
  ProcessState& process;
  ProgramLog& log;
  ConfigDir config;
  // Key of encrypted script exports: SHA-256 of the export passphrase setting.
  Sha256Digest export_key{};
  // Key of the configuration store's records.
  Sha256Digest config_key{};
  // Memory limit of each job's interpreter (the `jobheap` setting).
  std::size_t heap_limit_bytes = kDefaultJobHeapBytes;
  // Adds the function library to a job's interpreter after the script layer's globals.
  std::function<void(Binder&)> install_library;
  // Asked just before a pool job's script runs; false: the job must not run (in a
  // cluster, the job no longer belongs to this node). Empty: always run.
  std::function<bool(const std::string& job_id)> may_start;
  // Where the configuration store's records are kept when not in files (a cluster's
  // shared database); null: the files of `config`.
  std::shared_ptr<const RecordMedium> record_medium;
};

// The crash line of a job that its node was not allowed to start.
inline constexpr std::string_view kNotStartedText =
    "The cluster no longer gives this job to this node: it was not started here";

// The fixed texts of the procedure's crash handling.
inline constexpr std::string_view kCrashTailLine = "## CRASH - SEE STACK TRACE ##";
inline constexpr std::string_view kCrashBanner = "## CRASH - STACK TRACE ##";

// True for the extensions of encrypted script exports (".eombrixjs" and the like).
bool IsEncryptedScriptName(const std::string& path);

// Reduces an engine error text to one line: per line, only ASCII letters, digits,
// colons and white space are kept, the line is trimmed and "anonymous:" removed;
// empty lines are dropped and the rest joined with single blanks.
std::string CleanCrashText(const std::string& text);

// The `run` command: runs `file` (empty: nothing) with the parameters in `params_json`
// (a JSON array, may be empty). Prints crash lines on standard output. Returns the
// process exit code: 0 for a normal end, 1 otherwise.
int RunCommand(const JobEnvironment& env, const std::string& file, const std::string& params_json);

// Pool task that runs a script file (read as plain source).
struct FileRunner {
  std::string FileName;
  std::vector<Parameter> Params;
  std::string JobID;

  const std::string& ID() const { return JobID; }
  void Run(const JobEnvironment& env) const;
};

// Pool task that runs a stored script's code.
struct ScriptRunner {
  std::string ScriptID;
  std::string ScriptCode;
  std::vector<Parameter> Params;
  std::string JobID;

  const std::string& ID() const { return JobID; }
  void Run(const JobEnvironment& env) const;
};

}  // namespace ombrix::script

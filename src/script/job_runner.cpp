/*
 * Runs one script as a job and settles how it ended. RunCommand and the two pool tasks each build
 * a JobProcedure for their variant, and its Run creates the record, loads the source and runs it
 * in an interpreter under a HaltWatcher. Steps that go wrong throw JobFailure, so a single place,
 * Recover, picks the final status, while Finish handles the normal end. The job registry in
 * ProcessState is the shared state: statuses are written there, and halt requests and shutdown
 * reach the script through it.
 */
#include "script/job_runner.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/ids.h"
#include "core/job_log_file.h"
#include "core/ticker.h"
#include "script/global_functions.h"
#include "script/globals.h"
#include "script/interpreter.h"
#include "store/record_store.h"

namespace ombrix::script {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Shell makes its own job ID, parses its parameters from JSON, may decrypt its file and prints
// crash lines. File and Script get their ID and parameters from the pool task and may be refused
// by may_start.
enum class Variant { Shell, File, Script };

// What the procedure raises on the way to its recovery step.
struct JobFailure {
  // All lines go to the record's StackTrace on a crash; only the first becomes the message of the
  // program-log record.
  std::vector<std::string> lines;
  // Chooses between Halted with code 410 (true) and Crashed with code 500 (false).
  bool halt = false;
};

// Meant for outcomes other than Ok. Only exception text is cleaned; the text of a halt and of the
// remaining kinds is passed on as it is.
JobFailure FailureOf(const ScriptOutcome& outcome) {
  switch (outcome.kind) {
    case ScriptOutcome::Kind::Exception:
      return {{CleanCrashText(outcome.text)}, false};
    case ScriptOutcome::Kind::Halted:
      return {{outcome.text}, true};
    default:
      return {{outcome.text}, false};
  }
}

// Ends when the job is done; interrupts the script when a halt is requested or the
// service shuts down. Requests also arrive at once through the registries' listeners;
// the periodic check is the safety net.
class HaltWatcher {
 public:
  HaltWatcher(ProcessState& process, std::string job_id, std::shared_ptr<HaltSwitch> halt,
              std::chrono::milliseconds period)
      : process_(process), job_id_(std::move(job_id)), halt_(std::move(halt)) {
    // The callback holds its own reference to the switch and does not touch the watcher, so it
    // needs nothing from this object.
    auto wake = [h = halt_] { h->Request(); };
    on_halt_ = process_.halts.Listen(job_id_, wake);
    on_shutdown_ = process_.shutdown.Listen(wake);
    // A request stored before the listeners were in place (while the job was queued,
    // starting or preparing its interpreter) interrupts at once, not a period later.
    if (process_.HaltRequested(job_id_)) halt_->Request();
    // Returning the period asks for another check; returning nullopt ends the checks once the halt
    // has been passed on. Unlike wake, this callback reads members through this, so the tick must
    // not outlive the watcher.
    tick_ = Ticker::Shared().Every(period, [this, period]() -> std::optional<std::chrono::milliseconds> {
      if (!process_.HaltRequested(job_id_)) return period;
      halt_->Request();
      return std::nullopt;
    });
  }
  ~HaltWatcher() { Done(); }

  // Runs twice on the normal path, first from RunScript and then from the destructor, so a second
  // Reset of each handle has to be harmless. When RunScript throws, only the destructor calls it.
  void Done() {
    tick_.Reset();
    on_halt_.Reset();
    on_shutdown_.Reset();
  }

 private:
  ProcessState& process_;
  std::string job_id_;
  std::shared_ptr<HaltSwitch> halt_;
  Listeners::Handle on_halt_;
  Listeners::Handle on_shutdown_;
  Ticker::Handle tick_;
};

class JobProcedure {
 public:
  JobProcedure(const JobEnvironment& env, Variant variant) : env_(env), variant_(variant) {}

  // Returns true for a normal end.
  bool Run(std::string job_id, std::string path, const std::string& params_json,
           std::vector<Parameter> params, const std::string& script_id, const std::string& script_code);

 private:
  void Record(int status, const std::string& message, const char* point);
  void CreateRecord(std::vector<Parameter> params);
  std::string LoadSource(const std::string& script_code);
  void RunScript(const std::string& name, const std::string& source);
  void Finish();
  void Recover(const JobFailure& failure);
  std::chrono::milliseconds WatcherPeriod() const {
    return std::chrono::milliseconds(variant_ == Variant::Shell ? 100 : 200);
  }

  // Held by reference: the environment must outlive the procedure.
  const JobEnvironment& env_;
  Variant variant_;
  // Set at construction, so the latencies in all records of a run count from the same moment and
  // include loading the source and preparing the interpreter.
  SteadyClock::time_point start_ = SteadyClock::now();
  std::string job_id_;
  std::string path_;
  std::string script_id_;
};

// The point names the stage and the variant adds the suffix: "ENTRYPOINT" gives "ENTRYPOINT-RUN"
// for Shell and "ENTRYPOINT-JOB" for the pool variants.
void JobProcedure::Record(int status, const std::string& message, const char* point) {
  const char* suffix = variant_ == Variant::Shell ? "-RUN" : "-JOB";
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start_);
  OrderedJson fields = {{"jobID", job_id_}, {"method", std::string(point) + suffix}};
  if (variant_ == Variant::File) fields["jobType"] = "RUN-FILE";
  if (variant_ == Variant::Script) {
    fields["jobType"] = "RUN-SCRIPT";
    fields["scriptID"] = script_id_;
  } else {
    fields["scriptFile"] = path_;
  }
  fields["status"] = status;
  // The cast drops the fraction, so 1.6 ms is written as 1, while latency_human is formatted from
  // a separately rounded value; the two need not agree.
  fields["latency"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  fields["latency_human"] = FormatDuration(RoundToMillisecond(elapsed));
  fields["message"] = message;
  env_.log.Info(fields);
}

void JobProcedure::CreateRecord(std::vector<Parameter> params) {
  auto now = Clock::now();
  // A pool job may already have a record. Then only the start time and status change, and the
  // params passed in are dropped. Shell skips the lookup, as its ID was made a moment ago.
  bool found = variant_ != Variant::Shell && env_.process.jobs.Update(job_id_, [&](JobInfoObj& job) {
    job.Started = now;
    job.SetStatus(JobStatus::Starting);
  });
  if (found) return;
  // No record to reuse, so one is built here. For a pool job nothing tells who started it, hence
  // the "unknown" entries.
  JobInfoObj job;
  job.Params = std::move(params);
  job.JobID = job_id_;
  if (variant_ == Variant::Shell) {
    job.RunBy = "shell";
  } else {
    job.JobType = variant_ == Variant::File ? "FILE" : "SCRIPT";
    job.JobName = variant_ == Variant::File ? path_ : script_id_;
    job.RunBy = "unknown";
    job.RunByDetail = "unknown";
  }
  job.Started = now;
  job.SetStatus(JobStatus::Starting);
  env_.process.jobs.Set(job);
}

// Takes at most two quotes from each end: ""a.js"" becomes a.js, and three quotes on each side
// leave one on each. A path of nothing but two quotes becomes empty, which Run treats as no
// script.
std::string StripQuotes(std::string path) {
  for (int i = 0; i < 2 && !path.empty() && path.front() == '"'; ++i) path.erase(0, 1);
  for (int i = 0; i < 2 && !path.empty() && path.back() == '"'; ++i) path.pop_back();
  return path;
}

std::string JobProcedure::LoadSource(const std::string& script_code) {
  if (variant_ == Variant::Script) {
    Record(200, "Script loaded and ready to run", "ENTRYPOINT");
    return script_code;
  }
  // Cleared so that an old error is not reported as this one. The stream need not set errno, in
  // which case the text below falls back to ENOENT.
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  std::string source(std::istreambuf_iterator<char>(in), {});
  // An empty file passes this test and yields an empty source; only a failed open or a read error
  // counts as not found.
  if (!in.is_open() || in.bad()) {
    std::string error = "open " + path_ + ": " + std::strerror(errno ? errno : ENOENT);
    Record(404, "Script file not found", "ENTRYPOINT");
    throw JobFailure{{error}, false};
  }
  Record(200, "Script loaded and ready to run", "ENTRYPOINT");
  // Pool files are returned as read, whatever their extension. For an encrypted Shell file the 200
  // record is already written here, so a decoding failure adds a second record with 500.
  if (variant_ != Variant::Shell || !IsEncryptedScriptName(path_)) return source;
  std::optional<std::string> blob = Base64Decode(source);
  if (!blob) {
    Record(500, "Script file could not be decoded", "ENTRYPOINT");
    throw JobFailure{{"illegal base64 data in script file"}, false};
  }
  // GCM checks the authentication tag, so a wrong key or altered data gives no text at all rather
  // than garbage.
  std::optional<std::string> plain = AesGcmOpen(env_.export_key, *blob);
  if (!plain) {
    Record(500, "Script file could not be decrypted", "ENTRYPOINT");
    throw JobFailure{{"cipher: message authentication failed"}, false};
  }
  return *plain;
}

// Declaration order matters: the interpreter gets a pointer to records, and the watcher comes
// last, so on return or throw the watcher goes first, then the interpreter, then the store.
void JobProcedure::RunScript(const std::string& name, const std::string& source) {
  auto halt = std::make_shared<HaltSwitch>();
  RecordStore records(env_.config, env_.config_key, {}, env_.record_medium);
  Interpreter interpreter({.job_id = job_id_,
                           .module_folders = env_.config.ModuleSearchFolders(),
                           .store = &records,
                           .heap_limit_bytes = env_.heap_limit_bytes},
                          env_.process, env_.log, halt);
  // Asked before the status becomes Running. A refusal is thrown as an ordinary failure, so the
  // job ends as Crashed with kNotStartedText in its stack trace.
  if (variant_ != Variant::Shell && env_.may_start && !env_.may_start(job_id_)) {
    throw JobFailure{{std::string(kNotStartedText)}, false};
  }
  env_.process.jobs.Update(job_id_, [](JobInfoObj& job) { job.SetStatus(JobStatus::Running); });
  interpreter.Prepare([&](Binder& bind) {
    InstallGlobals(bind);
    if (env_.install_library) env_.install_library(bind);
  });
  HaltWatcher watcher(env_.process, job_id_, halt, WatcherPeriod());
  ScriptOutcome outcome = interpreter.Run(name, source);
  if (outcome.kind != ScriptOutcome::Kind::Ok) throw FailureOf(outcome);
  // A halt requested while the script was finishing still ends the job as Halted.
  if (env_.process.halts.Load(job_id_)) throw JobFailure{{std::string(kHaltSignalText)}, true};
  watcher.Done();
}

// The record is copied inside the update and the log file written from that copy afterwards. If
// the job is no longer in the registry, no log file is written.
void JobProcedure::Finish() {
  Record(200, "Script successfully run", "EXITPOINT");
  auto now = Clock::now();
  std::optional<JobInfoObj> saved;
  env_.process.jobs.Update(job_id_, [&](JobInfoObj& job) {
    job.MarkStopped(now);
    job.SetStatus(JobStatus::Done);
    saved = job;
  });
  if (saved) SaveJobLog(*saved, env_.config.JobLogs());
}

void JobProcedure::Recover(const JobFailure& failure) {
  // Stays 500 when the registry has no record to update, even if the failure was a halt.
  int code = 500;
  std::optional<JobInfoObj> saved;
  bool crashed = false;
  env_.process.jobs.Update(job_id_, [&](JobInfoObj& job) {
    job.MarkStopped(Clock::now());
    // A status that is already final is kept, with no crash line or stack trace added; the stop
    // mark, the log file and the program-log record still follow.
    if (IsFinal(job.Status)) {
      code = 500;
    } else if (failure.halt) {
      job.SetStatus(JobStatus::Halted);
      code = 410;
    } else {
      job.SetStatus(JobStatus::Crashed);
      crashed = true;
      // The tail gets only a fixed pointer line; the details go to StackTrace.
      job.AddToTail(std::string(kCrashTailLine));
      job.StackTrace.insert(job.StackTrace.end(), failure.lines.begin(), failure.lines.end());
    }
    saved = job;
  });
  if (crashed && variant_ == Variant::Shell) {
    std::string out = std::string(kCrashBanner) + "\n";
    for (const std::string& line : failure.lines) out += line + "\n";
    std::cout << out << std::flush;
  }
  if (saved) SaveJobLog(*saved, env_.config.JobLogs());
  Record(code, failure.lines.empty() ? "" : failure.lines.front(), "RECOVERYPOINT");
}

bool JobProcedure::Run(std::string job_id, std::string path, const std::string& params_json,
                       std::vector<Parameter> params, const std::string& script_id,
                       const std::string& script_code) {
  job_id_ = std::move(job_id);
  path_ = std::move(path);
  script_id_ = script_id;
  try {
    // The inner try turns standard exceptions from any step into JobFailure, so the outer handler
    // has one type to deal with.
    try {
      if (variant_ == Variant::Shell) {
        // Replaces the empty ID from RunCommand, before parsing can fail, so that a failure record
        // still carries an ID.
        job_id_ = ShortUID();
        if (!params_json.empty()) params = ParseParameters(params_json);
      }
      CreateRecord(std::move(params));
      if (variant_ != Variant::Script) path_ = StripQuotes(path_);
      // An empty path skips loading and running, and the job goes straight to Finish and ends as
      // Done. Script is exempt because its path is always empty.
      if (variant_ == Variant::Script || !path_.empty()) {
        std::string source = LoadSource(script_code);
        std::string name = variant_ == Variant::Script ? script_id_ : ExtractName(path_);
        RunScript(name, source);
      }
    } catch (const JobFailure&) {
      throw;
    } catch (const std::exception& e) {
      throw JobFailure{{e.what()}, false};
    }
    Finish();
    return true;
  } catch (const JobFailure& failure) {
    Recover(failure);
    return false;
  }
}

}  // namespace

// Only the part from the last dot counts, compared with exact case: "a.eombrixjs" matches,
// "a.eombrixjs.js" and "a.EOMBRIXJS" do not.
bool IsEncryptedScriptName(const std::string& path) {
  std::string base = ExtractName(path);
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  for (const char* e :
       {".evelkor", ".evelkorx", ".eombrixjs", ".eombrixxjs", ".eskorreljs", ".eskorrelxjs"}) {
    if (ext == e) return true;
  }
  return false;
}

// For example, "TypeError: x.y is undefined" followed by a line "@anonymous:3:7" becomes
// "TypeError: xy is undefined 3:7".
std::string CleanCrashText(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string kept;
    for (char c : line) {
      // The character functions are undefined for negative values, which a plain char can hold for
      // non-ASCII bytes.
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == ':' || std::isspace(u)) kept += c;
    }
    std::size_t first = kept.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) continue;
    kept = kept.substr(first, kept.find_last_not_of(" \t\r\n\v\f") - first + 1);
    // Works on the filtered text, so "<anonymous>:3" is caught too, its brackets being gone by
    // now. A line that held nothing else is empty afterwards, hence the second check.
    for (std::size_t at; (at = kept.find("anonymous:")) != std::string::npos;) kept.erase(at, 10);
    if (kept.empty()) continue;
    out += (out.empty() ? "" : " ") + kept;
  }
  return out;
}

int RunCommand(const JobEnvironment& env, const std::string& file, const std::string& params_json) {
  // SIGINT and SIGTERM halt the job the way the service's shutdown does (Halted, job log
  // file, exit code 1) instead of killing the process. They are blocked in every thread
  // and taken here; SIGUSR1 tells that the job has ended.
  sigset_t signals, previous;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, sig);
  // Must precede the job thread, which inherits this mask; sigwait also needs the signals blocked
  // in the waiting thread.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  bool normal = false;
  pthread_t waiter = pthread_self();
  // The job gets its own thread, as pool jobs do; the calling thread owns the engine.
  std::thread job([&] {
    normal = JobProcedure(env, Variant::Shell).Run("", file, params_json, {}, "", "");
    // Aimed at the waiting thread. As the signal is blocked there, it stays pending if the job
    // ends before sigwait is reached. The result is stored first and read only after join.
    pthread_kill(waiter, SIGUSR1);
  });
  // A halt signal does not end the loop: it sets shutdown, and waiting goes on until the job
  // thread reports its end.
  for (int sig = 0; sig != SIGUSR1;) {
    if (sigwait(&signals, &sig) != 0) break;
    if (sig != SIGUSR1) env.process.shutdown.Set();
  }
  job.join();
  // A signal that came while the job was ending has nothing left to halt.
  timespec no_wait{};
  // The zero timeout makes this a poll that takes pending signals one by one. Left pending, they
  // would be delivered as soon as the old mask returns and could kill the process before its exit
  // code is given.
  while (sigtimedwait(&signals, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return normal ? 0 : 1;
}

// The result of Run is ignored here and in ScriptRunner: a pool job's outcome is read from its
// record and logs.
void FileRunner::Run(const JobEnvironment& env) const {
  JobProcedure(env, Variant::File).Run(JobID, FileName, "", Params, "", "");
}

void ScriptRunner::Run(const JobEnvironment& env) const {
  JobProcedure(env, Variant::Script).Run(JobID, "", "", Params, ScriptID, ScriptCode);
}

}  // namespace ombrix::script

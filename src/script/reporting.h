// The one reporting helper of the function library. Every library function reports up
// to four ways: console-feedback lines, `LastError` on failure, one program-log record,
// and its result. An Operation holds what one call reports, so a function reads as its
// steps:
//
//   Operation op(job, "COPYFILE");
//   op.With("source", src).With("destination", dst);
//   op.Console("~~ COPYFILE " + src + " -> " + dst);
//   if (!copied) return op.Fail(400, error);            // LastError, "!! ERROR: ..." line, record
//   return op.Succeed("File copied", ":: File copied");  // record (status 200) and console line
//
// Thread-safety: use on the job's script thread.
#pragma once

#include <chrono>
#include <string>

#include "core/json.h"
#include "script/job_context.h"

namespace ombrix::script {

// Console feedback: the line without its three-character prefix goes to the log tail of
// the job named by the script's current `JobID`; the whole line is printed on standard
// output when `ConsoleFeedback` is truthy.
void ConsoleLog(JobContext& job, const std::string& line);

// Where `latency` and `latency_human` stand in an operation's record, if at all.
enum class Latency { None, BeforeStatus, AfterStatus };

class Operation {
 public:
  // The record's jobID is the script's current `JobID` unless `job_id` is given.
  Operation(JobContext& job, std::string method, Latency latency = Latency::None, std::string job_id = {});

  // The operation's own record fields, in order, after jobID and method.
  Operation& With(const std::string& key, OrderedJson value);
  // Fields that follow `status` (before latency when it stands after the status), such
  // as the byte figures of the remote clients. Setting a key again keeps its place.
  Operation& WithAfterStatus(const std::string& key, OrderedJson value);

  void Console(const std::string& line) const { ConsoleLog(job_, line); }

  // Writes the record: jobID, method, own fields, status, the fields after the status,
  // message (latency where set).
  void Record(int status, const std::string& message) const;

  // A failure: LastError = `error`, the console line "!! ERROR: <error>" (unless
  // `console` is false) and a record with `status` and `error`. Returns false.
  bool Fail(int status, const std::string& error, bool console = true) const;

  // A success: the record (status 200, `message`) and, when given, a console line.
  bool Succeed(const std::string& message, const std::string& console_line = {}) const;

 private:
  JobContext& job_;
  std::string method_;
  Latency latency_;
  std::string job_id_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  OrderedJson fields_ = OrderedJson::object();
  OrderedJson after_status_ = OrderedJson::object();
};

}  // namespace ombrix::script

/*
 * Carries what a library function reports to the job's log tail, standard output and the program
 * log. An Operation collects fields while the function works; Fail or Succeed then sends the
 * console line and builds the record through Record, timed from the Operation's construction.
 */
#include "script/reporting.h"

#include <unistd.h>

#include "core/time_text.h"
#include "core/write_all.h"

namespace ombrix::script {

void ConsoleLog(JobContext& job, const std::string& line) {
  // "~~ COPYFILE a" is stored as "COPYFILE a"; a line of three characters or fewer adds an empty
  // tail entry.
  std::string tail = line.size() > 3 ? line.substr(3) : std::string();
  job.Process().jobs.Update(job.CurrentJobID(), [&](JobInfoObj& record) { record.AddToTail(tail); });
  if (job.ConsoleFeedback()) WriteAll(STDOUT_FILENO, line + "\n");
}

Operation::Operation(JobContext& job, std::string method, Latency latency, std::string job_id)
    : job_(job), method_(std::move(method)), latency_(latency), job_id_(std::move(job_id)) {}

Operation& Operation::With(const std::string& key, OrderedJson value) {
  fields_[key] = std::move(value);
  return *this;
}

Operation& Operation::WithAfterStatus(const std::string& key, OrderedJson value) {
  after_status_[key] = std::move(value);
  return *this;
}

void Operation::Record(int status, const std::string& message) const {
  OrderedJson record = {{"jobID", job_id_.empty() ? job_.CurrentJobID() : job_id_}, {"method", method_}};
  // Assigning by key appends a new field but overwrites an existing one in place, so an own field
  // called "method" would replace the value set above.
  for (const auto& [key, value] : fields_.items()) record[key] = value;
  // Measured once, so both latency fields describe the same moment.
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  auto add_latency = [&] {
    record["latency"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    record["latency_human"] = FormatDuration(RoundToMillisecond(elapsed));
  };
  if (latency_ == Latency::BeforeStatus) add_latency();
  record["status"] = status;
  for (const auto& [key, value] : after_status_.items()) record[key] = value;
  if (latency_ == Latency::AfterStatus) add_latency();
  record["message"] = message;
  job_.Log().Info(record);
}

// Always returns false, so a caller can report and leave in one return statement.
bool Operation::Fail(int status, const std::string& error, bool console) const {
  job_.SetLastError(error);
  if (console) Console("!! ERROR: " + error);
  Record(status, error);
  return false;
}

bool Operation::Succeed(const std::string& message, const std::string& console_line) const {
  if (!console_line.empty()) Console(console_line);
  Record(200, message);
  return true;
}

}  // namespace ombrix::script

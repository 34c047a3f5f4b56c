// The job a remote client reports to in tests that drive the client from C++: the same
// JobContext interface that a script job's interpreter implements, over a process state,
// a job record and a program log of the test's own. Console lines land in the record's
// log tail (and on standard output when `feedback` is on), as in a real job.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process_state.h"
#include "core/program_log.h"
#include "script/job_context.h"

namespace ombrix::testing {

class RecordingProgramLog final : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson& fields) override {
    std::lock_guard lock(mutex_);
    records_.push_back(fields);
  }
  std::vector<OrderedJson> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OrderedJson> records_;
};

class TestJob final : public script::JobContext {
 public:
  // `registered`: whether the job has a record in the registry.
  explicit TestJob(std::string id = "TESTJOB", bool registered = true) : id_(std::move(id)) {
    if (!registered) return;
    JobInfoObj record;
    record.JobID = id_;
    record.SetStatus(JobStatus::Running);
    process.jobs.Set(record);
  }

  std::string CurrentJobID() const override { return id_; }
  const std::string& BoundJobID() const override { return id_; }
  bool ConsoleFeedback() const override { return feedback; }
  void SetLastError(const std::string& text) override { last_error = text; }
  ProgramLog& Log() override { return log; }
  ProcessState& Process() override { return process; }
  const RecordStore* Store() const override { return store; }

  JobInfoObj Record() const { return process.jobs.Get(id_).value_or(JobInfoObj{}); }
  // The console lines without their three-character prefix, oldest first.
  std::vector<std::string> Tail() const { return Record().LogTail; }
  void ClearTail() {
    process.jobs.Update(id_, [](JobInfoObj& r) { r.LogTail.clear(); });
  }
  // The program-log records of one method, in order.
  std::vector<OrderedJson> Records(const std::string& method) const {
    std::vector<OrderedJson> out;
    for (const OrderedJson& r : log.records()) {
      if (r.value("method", "") == method) out.push_back(r);
    }
    return out;
  }

  ProcessState process;
  RecordingProgramLog log;
  std::string last_error;
  bool feedback = false;
  const RecordStore* store = nullptr;  // the stored secrets, when a test has some

 private:
  std::string id_;
};

}  // namespace ombrix::testing

/*
 * Follows single operations through the reporting layer to the places they reach: standard output,
 * the job's log tail and the structured program log. Two small functions bound into an interpreter
 * create an Operation each, and the script calls them with console feedback first off and then on.
 */
#include "script/reporting.h"

#include <gtest/gtest.h>

#include "script/binding.h"
#include "support/engine.h"

namespace ombrix::script {
namespace {

class CapturingLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson& fields) override { records.push_back(fields); }
  std::vector<OrderedJson> records;
};

TEST(Reporting, ReportsConsoleTailLastErrorAndOrderedRecords) {
  ProcessState process;
  CapturingLog log;
  JobInfoObj record;
  record.JobID = "job";
  process.jobs.Set(record);
  std::string last_error;
  ::testing::internal::CaptureStdout();
  testing::OnJobThread([&] {
    Interpreter in({.job_id = "job"}, process, log);
    in.Prepare([&](Binder& bind) {
      bind.Function("copy", [](JobContext& job, const std::string& src, const std::string& dst) {
        Operation op(job, "COPYFILE");
        // Fields appear in the record in the order they are added, between the method and the
        // status.
        op.With("source", src).With("destination", dst);
        op.Console("~~ COPYFILE " + src + " -> " + dst);
        if (src == "missing") return op.Fail(404, "source not found");
        return op.Succeed("File copied", ":: File copied");
      });
      bind.Function("timed", [](JobContext& job) {
        // BeforeStatus puts the latency keys ahead of status and message, and the last argument
        // replaces the running job's ID in the record.
        Operation op(job, "GET-PARAM", Latency::BeforeStatus, "bound");
        op.With("paramName", "x");
        op.Record(500, "parameter not found");
      });
    });
    auto outcome = in.Run("r.js", "copy('a', 'b'); ConsoleFeedback = true; copy('missing', 'c'); timed();");
    // Inside the lambda a failing ASSERT leaves just the lambda; the checks below still run.
    ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::Ok) << outcome.text;
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  // The first copy ran before ConsoleFeedback was set and prints nothing, yet its lines are in the
  // tail. Markers such as "~~ " and "!! " go to the console but are stripped from the tail.
  EXPECT_EQ(out, "~~ COPYFILE missing -> c\n!! ERROR: source not found\n");
  EXPECT_EQ(process.jobs.Get("job")->LogTail,
            (std::vector<std::string>{"COPYFILE a -> b", "File copied", "COPYFILE missing -> c",
                                      "ERROR: source not found"}));
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(
      log.records[0].dump(),
      R"({"jobID":"job","method":"COPYFILE","source":"a","destination":"b","status":200,"message":"File copied"})");
  EXPECT_EQ(log.records[1]["message"], "source not found");
  std::vector<std::string> keys;
  for (const auto& item : log.records[2].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jobID", "method", "paramName", "latency", "latency_human",
                                            "status", "message"}));
  EXPECT_EQ(log.records[2]["jobID"], "bound");
}

}  // namespace
}  // namespace ombrix::script

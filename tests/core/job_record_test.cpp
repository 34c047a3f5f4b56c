/*
 * Pins down the job record: its status texts, its bounded log tail and its JSON form. The JSON is
 * produced in two ways, through ToJson and by AppendJsonText writing straight into a string, and
 * the tests hold both to the same bytes. The last test covers decoding of job parameters from
 * request text.
 */
#include "core/job_record.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace ombrix {
namespace {

TEST(JobStatus, TextsFollowTheTable) {
  // 7 is not a known status and gives an empty text instead of an error; SetStatus below stores
  // the same empty text.
  const std::pair<int, const char*> table[] = {{0, "Queued"},   {1, "Starting"}, {2, "Running"},
                                               {100, "Done"},   {200, "Halted"}, {201, "Crashed"},
                                               {202, "Failed"}, {7, ""}};
  for (auto [number, text] : table) EXPECT_EQ(StatusText(number), text);
  JobInfoObj job;
  job.SetStatus(7);
  EXPECT_EQ(job.StatusString, "");
  job.SetStatus(JobStatus::Halted);
  EXPECT_EQ(job.StatusString, "Halted");
  EXPECT_FALSE(IsFinal(2));
  EXPECT_TRUE(IsFinal(100));
}

TEST(JobRecord, LogTailKeepsTheLastHundredLines) {
  JobInfoObj job;
  for (int i = 1; i <= 150; ++i) job.AddToTail("line " + std::to_string(i));
  ASSERT_EQ(job.LogTail.size(), 100u);
  EXPECT_EQ(job.LogTail.front(), "line 51");
  EXPECT_EQ(job.LogTail.back(), "line 150");
}

TEST(JobRecord, JsonFormKeepsKeyOrderEscapesAndOmitsEmptyLists) {
  JobInfoObj job;
  // Parameters may hold confidential values, so the JSON form must not contain them; the search
  // for "secret" below checks this.
  job.Params = {{"secret", "value"}};
  job.JobID = "id<&>";
  job.RunBy = "shell";
  job.SetStatus(JobStatus::Done);
  std::string text = ToJsonText(ToJson(job), 2);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("logTail"), std::string::npos);
  EXPECT_EQ(text.find("stackTrace"), std::string::npos);
  EXPECT_NE(text.find("\"jobID\": \"id\\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("\"queued\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // A reverse search starting at position 0 can match only there, so this tests that jobID is the
  // first key.
  EXPECT_EQ(text.rfind("{\n  \"jobID\"", 0), 0u) << text;

  std::vector<std::string> keys;
  // Both lists need an entry here, since empty ones are left out and the full key order would not
  // show.
  job.AddToTail("x");
  job.StackTrace = {"y"};
  OrderedJson form = ToJson(job);
  for (const auto& item : form.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"jobID",
                                             "jobType",
                                             "jobName",
                                             "runBy",
                                             "runByDetail",
                                             "jobStatus",
                                             "jobStatusString",
                                             "queued",
                                             "started",
                                             "stopped",
                                             "totalRunTime",
                                             "fsWatcherEvents",
                                             "remoteWatcherEvents",
                                             "bytesUp",
                                             "bytesDown",
                                             "uploadedFiles",
                                             "downloadedFiles",
                                             "failedUploads",
                                             "failedDownloads",
                                             "skippedUploads",
                                             "skippedDownloads",
                                             "logTail",
                                             "stackTrace"};
  EXPECT_EQ(keys, expected);
}

// Lists write records without building JSON values; the text must be the same, byte for
// byte, for every kind of content a record can hold.
TEST(JobRecord, AppendedTextIsTheJsonFormByteForByte) {
  // Builds a filled record and then applies one change to it, so each case differs from the base
  // only in what it tests.
  auto record = [](auto change) {
    JobInfoObj job;
    job.JobID = "c4Yl2k";
    job.JobType = "SCRIPT";
    job.SetStatus(JobStatus::Running);
    job.Queued = Clock::time_point(std::chrono::milliseconds(1'765'000'000'123));
    job.Started = Clock::time_point(std::chrono::milliseconds(1'765'000'001'000));
    job.TotRunTime = "1.5s";
    // This is 2^53 + 1, which a double cannot hold exactly; a writer that went through floating
    // point would print a different number.
    job.BytesUp = 9'007'199'254'740'993;
    job.FailedDownloads = -1;
    change(job);
    return job;
  };
  const JobInfoObj cases[] = {
      JobInfoObj{},
      record([](JobInfoObj&) {}),
      record([](JobInfoObj& j) {
        // The NUL is added as a separate string because a literal converted to std::string would
        // end at it.
        j.JobName = "quote \" backslash \\ slash / tab \t nl \n nul " + std::string(1, '\0');
      }),
      record([](JobInfoObj& j) { j.RunByDetail = "<script>&amp;</script> \x7f \x01"; }),
      record([](JobInfoObj& j) { j.RunBy = "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80"; }),
      record([](JobInfoObj& j) { j.JobName = "bad \xff\xfe utf-8 \xc3"; }),
      record([](JobInfoObj& j) {
        j.AddToTail("line <1>");
        j.AddToTail("");
        // The second entry is U+2028, a line separator that is legal in JSON but that some writers
        // escape; both forms have to treat it alike, in lists as well as in plain fields.
        j.StackTrace = {"at f (x.js:1:2)", "\xe2\x80\xa8"};
        j.Node = "node-a";
        j.Params = {{"secret", "value"}};
      }),
  };
  for (const JobInfoObj& job : cases) {
    // Starting from a non-empty string shows that the function appends and does not overwrite what
    // a list has written so far.
    std::string appended = "[";
    AppendJsonText(appended, job);
    EXPECT_EQ(appended, "[" + ToJsonText(ToJson(job))) << job.JobName << job.RunBy;
  }
}

TEST(Parameters, DecodeJsonArraysOnly) {
  // The key is accepted as "name" or "Name", and a missing value becomes an empty string instead
  // of an error.
  auto params = ParseParameters(R"([{"name":"a","value":"1"},{"Name":"b"}])");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].Name, "a");
  EXPECT_EQ(params[0].Value, "1");
  EXPECT_EQ(params[1].Name, "b");
  EXPECT_EQ(params[1].Value, "");
  // Covers broken syntax, an object in place of the array, an element that is no object and a name
  // that is no string. All of them must arrive as the one exception type, so callers need to catch
  // only that.
  for (const char* bad : {"{", R"({"name":"a"})", R"([1])", R"([{"name":1}])", "nonsense"}) {
    EXPECT_THROW(ParseParameters(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace ombrix

/*
 * Checks the global functions installed into the script engine, first by calling the C++ helpers
 * directly and then from a running script. The helper tests are tables of input and expected text.
 * The script test shares one ProcessState between the test and the interpreter, so the job record
 * must be stored before the run for the log tail to be there afterwards.
 */
#include "script/globals.h"

#include <gtest/gtest.h>

#include "core/text_limits.h"
#include "script/binding.h"
#include "script/global_functions.h"
#include "support/engine.h"

namespace ombrix::script {
namespace {

TEST(PathHelpers, FollowLinuxPathRules) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  };
  // The directory is what precedes the last slash, cleaned, while the name ignores a trailing
  // slash, so "a/b/" gives "a/b" and "b". In "a//b/../c.tar.gz" the ".." cancels "b", leaving "a",
  // and the extension starts at the last dot of the name.
  const Case cases[] = {
      {"/a/b.txt", "/a", "b.txt", ".txt"},
      {"b.txt", ".", "b.txt", ".txt"},
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a/b/", "a/b", "b", ""},
      {"/dir.old/file", "/dir.old", "file", ""},
      {"a//b/../c.tar.gz", "a", "c.tar.gz", ".gz"},
      {".bashrc", ".", ".bashrc", ".bashrc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractPath(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractExt(c.path), c.ext) << c.path;
  }
}

TEST(NumToStrPad, PadsWithZerosOrBlanks) {
  struct Case {
    std::int64_t number, width;
    const char* out;
  };
  // Width is a minimum that counts the sign: -5 in 3 becomes "-05", and 1234 in 2 is not cut. A
  // negative width pads with blanks on the right.
  const Case cases[] = {{7, 3, "007"}, {1234, 2, "1234"}, {-5, 3, "-05"}, {12, -5, "12   "}, {0, 0, "0"}};
  for (const Case& c : cases) EXPECT_EQ(NumToStrPad(c.number, c.width), c.out);
}

TEST(NumToStrPad, RefusesWidthsBeyondTheTextBound) {
  auto bound = static_cast<std::int64_t>(kMaxTextBytes);
  EXPECT_EQ(NumToStrPad(7, bound).size(), kMaxTextBytes);
  EXPECT_EQ(NumToStrPad(7, -bound).size(), kMaxTextBytes);
  // The first two widths are one past the limit on either side. INT64_MIN has no positive
  // counterpart in 64 bits, so a width check that simply negates it would overflow.
  for (std::int64_t width : {bound + 1, -bound - 1, std::int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(NumToStrPad(7, width), "") << width;
  }
}

TEST(Globals, AreReachableFromScriptsWithTheirStateGlobals) {
  ProcessState process;
  DiscardingProgramLog log;
  JobInfoObj record;
  record.JobID = "job";
  process.jobs.Set(record);
  std::vector<std::string> seen;
  ScriptOutcome outcome;
  ::testing::internal::CaptureStdout();
  testing::OnJobThread([&] {
    Interpreter in({.job_id = "job"}, process, log);
    in.Prepare([&](Binder& bind) {
      InstallGlobals(bind);
      bind.Function("seen", [&](const std::string& s) { seen.push_back(s); });
      bind.Function("failLater", [](JobContext& job) {
        job.SetLastError("it failed");
        return false;
      });
    });
    outcome =
        in.Run("g.js",
               "seen(JobID + ' ' + ConsoleFeedback + ' ' + LastError);"
               "seen(ShortUID().length + ' ' + LongUID().length + ' ' + UUIDv4().length);"
               "seen(NumToStrPad(7, 3) + ExtractPath('/x/y') + ExtractName('/x/y') + ExtractExt('y.z'));"
               "Log('quiet'); ConsoleFeedback = true; seen(String(Log('loud')));"
               "failLater(); seen(LastError);"
               "JobID = 'elsewhere'; Log('lost');");
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::Ok) << outcome.text;
  // The third entry joins "007", "/x", "y" and ".z".
  EXPECT_EQ(seen, (std::vector<std::string>{"job false null", "22 44 36", "007/xy.z", "true", "it failed"}));
  // "quiet" is missing because ConsoleFeedback was still false. "lost" is printed but does not
  // reach the tail of "job", since the script had reassigned JobID by then.
  EXPECT_EQ(out, "loud\nlost\n");
  EXPECT_EQ(process.jobs.Get("job")->LogTail, (std::vector<std::string>{"quiet", "loud"}));
}

}  // namespace
}  // namespace ombrix::script

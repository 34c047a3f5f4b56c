#include "remote/paths.h"

#include <gtest/gtest.h>

namespace ombrix::remote {
namespace {

struct Case {
  std::string in, out;
};

TEST(RemotePaths, EnsurePosixReplacesSeparatorsAndUnsafeRuns) {
  const Case cases[] = {
      {R"(C:\data\out\)", "C_/data/out/"},
      {"/in/my folder/a b.txt", "/in/my_folder/a_b.txt"},
      {"a  :  b", "a_b"},             // one run, one "_"
      {"x\xc3\xa9\xc3\xa9y", "x_y"},  // a multi-byte run too
      {"keep\"'@_/,.!~#$%^&()+={};[]-", "keep\"'@_/,.!~#$%^&()+={};[]-"},
      {"a*b?c<d>e|f`g", "a_b_c_d_e_f_g"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EnsurePosix(c.in), c.out) << c.in;
}

TEST(RemotePaths, LeadingSlashAndCloudFormats) {
  const Case leading[] = {
      {"a/./b/../c", "/a/c"}, {"/x//y/", "/x/y"}, {"", "/"}, {"/", "/"}, {"../a", "/../a"}};
  for (const Case& c : leading) EXPECT_EQ(EnsureLeadingSlash(c.in), c.out) << c.in;
  const Case dirs[] = {{"/a//b/", "a/b/"}, {"/", ""},  {"", ""},          {"a", "a/"},
                       {"//", ""},         {"/.", ""}, {"a/../..", "../"}};
  for (const Case& c : dirs) EXPECT_EQ(EnsureCloudDirFormat(c.in), c.out) << c.in;
  const Case files[] = {{"/a//b.txt", "a/b.txt"}, {"a/b/", "a/b"}, {"/", ""}, {"", ""}, {"./x", "x"}};
  for (const Case& c : files) EXPECT_EQ(EnsureCloudFilePathFormat(c.in), c.out) << c.in;
}

TEST(RemotePaths, DropLeadingElementsClampsCounts) {
  struct Drop {
    std::string pattern;
    std::int64_t n;
    std::string out;
  };
  const Drop cases[] = {
      {"/data/in/2024/report.csv", 2, "in/2024/"},
      {"/data/in/2024/report.csv", 0, "/data/in/2024/"},
      {"/data/in/2024/report.csv", 1, "data/in/2024/"},
      {"/data/in/2024/report.csv", -3, "/data/in/2024/"},
      {"/data/in/2024/report.csv", 4, ""},
      {"/data/in/2024/report.csv", 5, ""},
      {"/data/in/2024/report.csv", 1 << 30, ""},
      {"report.csv", 1, ""},
      {"C_/data/out/report.txt", 1, "data/out/"},
  };
  for (const Drop& c : cases)
    EXPECT_EQ(DropLeadingElements(c.pattern, c.n), c.out) << c.pattern << " " << c.n;
  EXPECT_EQ(JoinPath("/incoming", DropLeadingElements("C_/data/out/report.txt", 1)), "/incoming/data/out");
}

TEST(RemotePaths, MasksForLiteralNamesAndBackslashes) {
  EXPECT_EQ(EscapeMask("a[1]*?.txt"), R"(a\[1\]\*\?.txt)");
  EXPECT_EQ(LiteralBackslashMask(R"(a\b*)"), R"(a\\b*)");
  EXPECT_EQ(SplitAtLastSlash("/in/sub/*.csv").folder, "/in/sub/");
  EXPECT_EQ(SplitAtLastSlash("/in/sub/*.csv").name, "*.csv");
  EXPECT_EQ(SplitAtLastSlash("plain.txt").folder, "");
}

}  // namespace
}  // namespace ombrix::remote

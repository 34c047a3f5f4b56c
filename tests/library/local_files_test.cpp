/*
 * Checks the file functions exposed to job scripts, plus a few called directly from C++, against
 * real files in temporary folders. Most tests are tables: a case holds a script expression and the
 * result, console lines, log record and LastError expected from it, with placeholders that Fill
 * swaps for the fixture folder and user. RunWithRoot executes the expression, ExpectReported
 * compares what it reported, and Snapshot with Changes, taken before and after, shows the effect
 * on disk. DirectJob replaces the script engine where a test must act in the middle of an
 * operation or pass paths with embedded NULs. Fixtures have to be built before the first snapshot,
 * and tables of changing operations get a new folder per case.
 */
#include "library/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/job_record.h"
#include "core/text_limits.h"
#include "support/script_job.h"
#include "support/script_text.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::ReadFile;
using testing::RunScriptJob;
using testing::ScriptJobResult;
using testing::TempDir;

// ---- helpers -----------------------------------------------------------------------

// `text` with every "{R}" replaced by the fixture folder and "{U}" by the current user.
std::string Fill(std::string text, const fs::path& root) {
  // Looked up once per process, since the effective user stays the same for all cases. If the
  // account has no entry the name is empty and "{U}" simply vanishes from the text.
  static const std::string user = [] {
    passwd entry{};
    passwd* found = nullptr;
    // The strings that entry points to live in this buffer, so pw_name has to be copied into a
    // std::string before the lambda returns.
    std::vector<char> buffer(16384);
    ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    return found ? std::string(entry.pw_name) : std::string();
  }();
  // The root is filled in first and the user second, over the same text.
  for (auto [token, value] : {std::pair<std::string, std::string>{"{R}", root.string()}, {"{U}", user}}) {
    // The search resumes behind the inserted value, so a value that itself contained the token
    // could not be expanded again and loop forever. With an empty value the position stays put,
    // but the token is gone, so the loop still ends.
    for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size()) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

// Keeps the order of the list, because callers compare the result position by position.
std::vector<std::string> Fill(const std::vector<std::string>& texts, const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(Fill(t, root));
  return out;
}

// Runs `body` with console feedback on and the fixture folder in the variable R.
ScriptJobResult RunWithRoot(const fs::path& root, const std::string& body) {
  // Dumping the path as JSON gives a quoted and escaped literal that the script can use as it is,
  // whatever characters the temporary folder has in its name. The body starts on its own line
  // after this prologue.
  return RunScriptJob("ConsoleFeedback = true; var R = " + Json(root.string()).dump() + ";\n" + body);
}

// One reporting operation: its console lines (printed and, without their prefixes, in
// the log tail), its one program-log record and LastError afterwards.
void ExpectReported(const ScriptJobResult& r, const std::vector<std::string>& lines,
                    const std::string& record, const std::string& last_error) {
  // A failed ASSERT leaves this helper but not the calling test, so a table loop carries on with
  // its next case.
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(Lines(r.stdout_text), lines);
  std::vector<std::string> tail;
  // The prefixes "~~ ", ":: " and "!! " are three characters long: "!! ERROR: open x" is expected
  // in the tail as "ERROR: open x". A shorter expected line would make substr throw.
  for (const std::string& line : lines) tail.push_back(line.substr(3));
  EXPECT_EQ(r.record.LogTail, tail);
  // Must stop here on a wrong count, because the next check indexes the first record.
  ASSERT_EQ(r.log.size(), 1u);
  // Comparing the serialized text also pins the order of the fields and their types, so a status
  // written as a string would fail.
  EXPECT_EQ(r.log[0].dump(), record);
  // An operation that succeeds is expected to leave the text "null" here, not an empty string.
  EXPECT_EQ(r.last_error, last_error);
}

// Every entry below `root`: "dir/" for folders, "name mode content" for files.
std::vector<std::string> Snapshot(const fs::path& root) {
  // The root itself is not among the entries. Names are relative to it, so a snapshot can be
  // compared with literals such as "a.txt 640 alpha" in any temporary folder.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_directory()) {
      out.push_back(name + "/");
    } else {
      char mode[8];
      // The mask drops the file type and special bits, leaving at most three octal digits, which
      // fit the buffer with their terminator.
      std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(entry.status().permissions()) & 0777u);
      out.push_back(name + " " + mode + " " + ReadFile(entry.path()));
    }
  }
  // Directory iteration has no defined order, and Changes runs binary searches on this list, so
  // the sort is required.
  std::sort(out.begin(), out.end());
  return out;
}

// What changed between two snapshots: "-entry" gone, "+entry" new.
std::vector<std::string> Changes(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after) {
  // Both inputs must be sorted. Entries are compared whole, so a file whose mode or content
  // changed appears twice: overwriting b.txt gives "-b.txt 600 beta" and "+b.txt 640 alpha". All
  // removals come before all additions, each group in sorted order, and expected lists have to
  // follow that.
  std::vector<std::string> out;
  for (const auto& e : before) {
    if (!std::binary_search(after.begin(), after.end(), e)) out.push_back("-" + e);
  }
  for (const auto& e : after) {
    if (!std::binary_search(before.begin(), before.end(), e)) out.push_back("+" + e);
  }
  return out;
}

void WriteFile(const fs::path& file, const std::string& content, fs::perms mode) {
  // Lets callers name a file in a folder that does not exist yet, such as sub/d.txt or full/x.txt.
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes.
  std::ofstream(file, std::ios::binary) << content;
  // Replaces the mode outright, so the umask in force when the file was created has no influence
  // on what Snapshot prints.
  fs::permissions(file, mode);
}

// ---- listings ----------------------------------------------------------------------

constexpr std::int64_t kListedTime = 1600000000123;  // JSTime of every fixture entry

// a.txt, b.log, c.txt, sub/{back -> .., d.txt, e/}, all modified at kListedTime.
void MakeListingTree(const fs::path& root) {
  // The sizes 2, 3, 0 and 4 differ from file to file, so a listing that mixes up entries shows in
  // the Size column.
  WriteFile(root / "a.txt", "aa", fs::perms::owner_all);
  WriteFile(root / "b.log", "bbb", fs::perms::owner_all);
  WriteFile(root / "c.txt", "", fs::perms::owner_all);
  WriteFile(root / "sub" / "d.txt", "dddd", fs::perms::owner_all);
  fs::create_directory(root / "sub" / "e");
  // Points back to the root, which would make a recursive listing run in circles if it followed
  // links.
  fs::create_directory_symlink("..", root / "sub" / "back");
  // Splits milliseconds into seconds and nanoseconds: 1600000000123 becomes 1600000000 s and
  // 123000000 ns. The two elements are the access and the modification time.
  timespec times[2] = {{kListedTime / 1000, (kListedTime % 1000) * 1000000},
                       {kListedTime / 1000, (kListedTime % 1000) * 1000000}};
  // Times are set only after the whole tree exists, because creating an entry updates the
  // modification time of its folder. The no-follow flag stamps the link itself and not the folder
  // it leads to. The root is not visited by the iterator and is stamped separately afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  ::utimensat(AT_FDCWD, root.c_str(), times, 0);
}

// Runs ListDir and ListDirR over one tree and checks entries, console lines and record together.
// The order of the entries is part of the check: nothing is sorted here, so the functions
// themselves must return them in name order.
TEST(LocalFiles, ListingsReturnMatchingEntriesWithFullPaths) {
  struct Case {
    // Used as it stands, without Fill, so it has to reach the folder through the script variable
    // R.
    std::string call;
    std::vector<std::string> entries;  // "Name Type Size"
    std::vector<std::string> lines;
    std::string record;
    std::string last_error = "null";
  };
  // Shared start of the records whose folder is exactly the root; cases with another folder spell
  // out the whole record.
  const std::string found =
      R"({"jobID":"TESTJOB","method":"LISTDIR","mask":"{R}","status":200,"message":"Found )";
  const std::string found_r =
      R"({"jobID":"TESTJOB","method":"LISTDIRR","mask":"{R}","status":200,"message":"Found )";
  // The record's mask field keeps the folder as passed, "{R}/sub/", while the message shows folder
  // and mask joined, without a trailing slash. An empty mask counts as no mask. '[^ab]?*' wants a
  // first character other than a or b and at least one more, which leaves c.txt and sub. A missing
  // folder is an error with status 400 for ListDir, but an empty result with status 200 for
  // ListDirR. Folders, and the link to one, are expected as DIR with size 0.
  const Case cases[] = {
      {"ListDir(R, '*.txt')",
       {"{R}/a.txt FILE 2", "{R}/c.txt FILE 0"},
       {"~~ LISTDIR {R}", ":: Found [2] items matching the [{R}/*.txt] mask"},
       found + R"([2] items matching the [{R}/*.txt] mask"})"},
      {"ListDir(R)",
       {"{R}/a.txt FILE 2", "{R}/b.log FILE 3", "{R}/c.txt FILE 0", "{R}/sub DIR 0"},
       {"~~ LISTDIR {R}", ":: Found [4] items matching the [{R}] mask"},
       found + R"([4] items matching the [{R}] mask"})"},
      {"ListDir(R + '/sub/', '')",
       {"{R}/sub/back DIR 0", "{R}/sub/d.txt FILE 4", "{R}/sub/e DIR 0"},
       {"~~ LISTDIR {R}/sub/", ":: Found [3] items matching the [{R}/sub] mask"},
       R"({"jobID":"TESTJOB","method":"LISTDIR","mask":"{R}/sub/","status":200,"message":"Found [3] items matching the [{R}/sub] mask"})"},
      {"ListDir(R, '[^ab]?*')",
       {"{R}/c.txt FILE 0", "{R}/sub DIR 0"},
       {"~~ LISTDIR {R}", ":: Found [2] items matching the [{R}/[^ab]?*] mask"},
       found + R"([2] items matching the [{R}/[^ab]?*] mask"})"},
      {"ListDir(R, '[a*')",  // malformed: matches nothing
       {},
       {"~~ LISTDIR {R}", ":: Found [0] items matching the [{R}/[a*] mask"},
       found + R"([0] items matching the [{R}/[a*] mask"})"},
      {"ListDir(R, undefined)",  // a passed argument takes the string conversion
       {},
       {"~~ LISTDIR {R}", ":: Found [0] items matching the [{R}/undefined] mask"},
       found + R"([0] items matching the [{R}/undefined] mask"})"},
      {"ListDir(R + '/none', '*')",
       {},
       {"~~ LISTDIR {R}/none", "!! ERROR: open {R}/none: No such file or directory"},
       R"({"jobID":"TESTJOB","method":"LISTDIR","mask":"{R}/none","status":400,"message":"open {R}/none: No such file or directory"})",
       "open {R}/none: No such file or directory"},
      {"ListDirR(R)",  // the link back to the root is listed, not entered
       {"{R} DIR 0", "{R}/a.txt FILE 2", "{R}/b.log FILE 3", "{R}/c.txt FILE 0", "{R}/sub DIR 0",
        "{R}/sub/back DIR 0", "{R}/sub/d.txt FILE 4", "{R}/sub/e DIR 0"},
       {"~~ LISTDIRR {R} [RECURSIVE]", ":: Found [8] items matching the [{R}] mask"},
       found_r + R"([8] items matching the [{R}] mask"})"},
      {"ListDirR(R, '*.txt')",
       {"{R}/a.txt FILE 2", "{R}/c.txt FILE 0", "{R}/sub/d.txt FILE 4"},
       {"~~ LISTDIRR {R} [RECURSIVE]", ":: Found [3] items matching the [{R}/*.txt] mask"},
       found_r + R"([3] items matching the [{R}/*.txt] mask"})"},
      {"ListDirR(R + '/sub', 's*')",  // the starting folder matches by its own name
       {"{R}/sub DIR 0"},
       {"~~ LISTDIRR {R}/sub [RECURSIVE]", ":: Found [1] items matching the [{R}/sub/s*] mask"},
       R"({"jobID":"TESTJOB","method":"LISTDIRR","mask":"{R}/sub","status":200,"message":"Found [1] items matching the [{R}/sub/s*] mask"})"},
      {"ListDirR(R + '/none')",
       {},
       {"~~ LISTDIRR {R}/none [RECURSIVE]", ":: Found [0] items matching the [{R}/none] mask"},
       R"({"jobID":"TESTJOB","method":"LISTDIRR","mask":"{R}/none","status":200,"message":"Found [0] items matching the [{R}/none] mask"})"},
  };
  // One tree serves all cases, since listing leaves it unchanged.
  TempDir dir;
  MakeListingTree(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Flattens the entries into one line apiece, for example "{R}/a.txt FILE 2 1600000000123", so
    // that all four properties are compared at once.
    auto r =
        RunWithRoot(dir.path(), "var l = " + c.call +
                                    "; for (var i = 0; i < l.length; i++) seen(l[i].Name + ' ' + l[i].Type + "
                                    "' ' + l[i].Size + ' ' + l[i].TimeStamp);");
    std::vector<std::string> expected;
    for (const auto& e : Fill(c.entries, dir.path())) {
      // The time is the same for all entries, so it is added here and not repeated in the table.
      expected.push_back(e + " " + std::to_string(kListedTime));
    }
    EXPECT_EQ(r.seen, expected);
    ExpectReported(r, Fill(c.lines, dir.path()), Fill(c.record, dir.path()), Fill(c.last_error, dir.path()));
  }
}

// Calls the C++ function without a script, where failure comes back in the error field next to an
// empty entry list.
TEST(LocalFiles, ListLocalDirTellsWhyAFolderCannotBeRead) {
  TempDir dir;
  MakeListingTree(dir.path());
  // The question mark stands for exactly one character, so b.log matches and a.txt does not.
  LocalListing found = ListLocalDir(dir.path().string(), "?.log");
  ASSERT_EQ(found.entries.size(), 1u);
  EXPECT_EQ(found.entries[0].Name, (dir.path() / "b.log").string());
  EXPECT_EQ(found.error, "");
  // Uses an existing file as the folder, which must be told apart from a missing one: the expected
  // reason is "Not a directory".
  LocalListing missing = ListLocalDir((dir.path() / "a.txt").string(), "");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.error, "open " + (dir.path() / "a.txt").string() + ": Not a directory");
}

// ---- operations that change files ------------------------------------------------------

// a.txt "alpha" 640, b.txt "beta" 600, n1.log and n2.log 644, full/x.txt 644, empty/.
void MakeFilesTree(const fs::path& root) {
  using fs::perms;
  // a.txt and b.txt have different modes on purpose, so a copy or move over b.txt reveals whether
  // the mode of the source came along.
  WriteFile(root / "a.txt", "alpha", perms::owner_read | perms::owner_write | perms::group_read);
  WriteFile(root / "b.txt", "beta", perms::owner_read | perms::owner_write);
  // Each file contains its own name, so its snapshot entry reads "n1.log 644 n1.log". Writing
  // full/x.txt also creates the folder full, which thereby is not empty.
  for (const char* name : {"n1.log", "n2.log", "full/x.txt"}) {
    WriteFile(root / name, name,
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  }
  fs::create_directory(root / "empty");
}

// Checks the returned value, the report and the exact difference on disk for each call. An empty
// list of changes is a real check: the operation must have left modes and contents below the root
// as they were.
TEST(LocalFiles, FileOperationsReportAndChangeExactlyWhatTheyName) {
  struct Case {
    std::string call;
    bool result;
    std::vector<std::string> lines;
    std::string record;
    std::string last_error;
    // In the order that Changes produces: sorted removals, then sorted additions.
    std::vector<std::string> changes;
  };
  // Builds the expected record in its fixed field order: job, method, the fields of the operation,
  // status, message. The fields argument is raw JSON text without a leading or trailing comma.
  auto rec = [](const std::string& method, const std::string& fields, int status,
                const std::string& message) {
    return R"({"jobID":"TESTJOB","method":")" + method + "\"," + fields + R"(,"status":)" +
           std::to_string(status) + R"(,"message":")" + message + "\"}";
  };
  const std::string copy_a = R"("source":"{R}/a.txt","destination":"{R}/copy.txt")";
  // Has no verb in front, because the failing call differs: cases put "open " or "stat " before
  // it.
  const std::string missing = "{R}/none: No such file or directory";
  // DelDir and DelTree print and log this text with status 404 when the target is missing, while
  // LastError holds the "stat" message of the system. These are the cases here where the two
  // differ.
  const std::string not_found = "The system cannot find the path specified";
  // Quotes the path exactly as the script passed it, including a trailing slash as in
  // "{R}/full/./".
  auto refused = [](const std::string& path) {
    return "refusing to delete the tree [" + path + "]: it names its own folder, a parent folder or the root";
  };
  // Copying over a file replaces content and mode, and a source reached again through "/./" is
  // recognized as the same file. A mask without matches still succeeds, whereas a malformed one
  // fails. '*' removes a.txt, b.txt and empty, then fails at full, so n1.log and n2.log stay.
  // MakeDir accepts an existing folder, and DelDir also removes a plain file. Chown names the user
  // who runs the test, which needs no privilege, and it reports failures with status 500 where the
  // others use 400 or 404.
  const Case cases[] = {
      {"CopyFile(R + '/a.txt', R + '/copy.txt')",
       true,
       {"~~ COPYFILE {R}/a.txt -> {R}/copy.txt", ":: File [{R}/a.txt] copied to [{R}/copy.txt]"},
       rec("COPYFILE", copy_a, 200, "File copied"),
       "null",
       {"+copy.txt 640 alpha"}},
      {"CopyFile(R + '/a.txt', R + '/b.txt')",
       true,
       {"~~ COPYFILE {R}/a.txt -> {R}/b.txt", ":: File [{R}/a.txt] copied to [{R}/b.txt]"},
       rec("COPYFILE", R"("source":"{R}/a.txt","destination":"{R}/b.txt")", 200, "File copied"),
       "null",
       {"-b.txt 600 beta", "+b.txt 640 alpha"}},
      {"CopyFile(R + '/none', R + '/copy.txt')",
       false,
       {"~~ COPYFILE {R}/none -> {R}/copy.txt", "!! ERROR: open " + missing},
       rec("COPYFILE", R"("source":"{R}/none","destination":"{R}/copy.txt")", 400, "open " + missing),
       "open " + missing,
       {}},
      {"CopyFile(R + '/a.txt', R + '/empty')",
       false,
       {"~~ COPYFILE {R}/a.txt -> {R}/empty", "!! ERROR: open {R}/empty: Is a directory"},
       rec("COPYFILE", R"("source":"{R}/a.txt","destination":"{R}/empty")", 400,
           "open {R}/empty: Is a directory"),
       "open {R}/empty: Is a directory",
       {}},
      {"CopyFile(R + '/a.txt', R + '/./a.txt')",
       false,
       {"~~ COPYFILE {R}/a.txt -> {R}/./a.txt",
        "!! ERROR: copy {R}/a.txt -> {R}/./a.txt: source and destination are the same file"},
       rec("COPYFILE", R"("source":"{R}/a.txt","destination":"{R}/./a.txt")", 400,
           "copy {R}/a.txt -> {R}/./a.txt: source and destination are the same file"),
       "copy {R}/a.txt -> {R}/./a.txt: source and destination are the same file",
       {}},
      {"MoveFile(R + '/a.txt', R + '/b.txt')",
       true,
       {"~~ MOVEFILE {R}/a.txt -> {R}/b.txt", ":: File [{R}/a.txt] moved to [{R}/b.txt]"},
       rec("MOVEFILE", R"("source":"{R}/a.txt","destination":"{R}/b.txt")", 200, "File moved"),
       "null",
       {"-a.txt 640 alpha", "-b.txt 600 beta", "+b.txt 640 alpha"}},
      {"MoveFile(R + '/none', R + '/x')",
       false,
       {"~~ MOVEFILE {R}/none -> {R}/x", "!! ERROR: rename {R}/none {R}/x: No such file or directory"},
       rec("MOVEFILE", R"("source":"{R}/none","destination":"{R}/x")", 400,
           "rename {R}/none {R}/x: No such file or directory"),
       "rename {R}/none {R}/x: No such file or directory",
       {}},
      {"DelFile(R + '/n*.log')",
       true,
       {"~~ DELFILE {R}/n*.log", ":: All files matching the [{R}/n*.log] mask have been deleted"},
       rec("DELFILE", R"("mask":"{R}/n*.log")", 200,
           "All files matching the [{R}/n*.log] mask have been deleted"),
       "null",
       {"-n1.log 644 n1.log", "-n2.log 644 n2.log"}},
      {"DelFile(R + '/f*/?.txt')",
       true,
       {"~~ DELFILE {R}/f*/?.txt", ":: All files matching the [{R}/f*/?.txt] mask have been deleted"},
       rec("DELFILE", R"("mask":"{R}/f*/?.txt")", 200,
           "All files matching the [{R}/f*/?.txt] mask have been deleted"),
       "null",
       {"-full/x.txt 644 full/x.txt"}},
      {"DelFile(R + '/nothing*')",
       true,
       {"~~ DELFILE {R}/nothing*", ":: All files matching the [{R}/nothing*] mask have been deleted"},
       rec("DELFILE", R"("mask":"{R}/nothing*")", 200,
           "All files matching the [{R}/nothing*] mask have been deleted"),
       "null",
       {}},
      {"DelFile(R + '/[ab.txt')",
       false,
       {"~~ DELFILE {R}/[ab.txt", "!! ERROR: syntax error in pattern"},
       rec("DELFILE", R"("mask":"{R}/[ab.txt")", 400, "syntax error in pattern"),
       "syntax error in pattern",
       {}},
      {"DelFile(R + '/*')",
       false,  // name order; stops at the folder that is not empty
       {"~~ DELFILE {R}/*", "!! ERROR: remove {R}/full: Directory not empty"},
       rec("DELFILE", R"("mask":"{R}/*")", 400, "remove {R}/full: Directory not empty"),
       "remove {R}/full: Directory not empty",
       {"-a.txt 640 alpha", "-b.txt 600 beta", "-empty/"}},
      {"MakeDir(R + '/new/deep')",
       true,
       {"~~ MAKEDIR {R}/new/deep", ":: Directory [{R}/new/deep] has been created"},
       rec("MAKEDIR", R"("path":"{R}/new/deep")", 200, "Directory [{R}/new/deep] has been created"),
       "null",
       {"+new/", "+new/deep/"}},
      {"MakeDir(R + '/empty')",
       true,
       {"~~ MAKEDIR {R}/empty", ":: Directory [{R}/empty] has been created"},
       rec("MAKEDIR", R"("path":"{R}/empty")", 200, "Directory [{R}/empty] has been created"),
       "null",
       {}},
      {"MakeDir(R + '/a.txt/sub')",
       false,
       {"~~ MAKEDIR {R}/a.txt/sub", "!! ERROR: mkdir {R}/a.txt/sub: Not a directory"},
       rec("MAKEDIR", R"("path":"{R}/a.txt/sub")", 400, "mkdir {R}/a.txt/sub: Not a directory"),
       "mkdir {R}/a.txt/sub: Not a directory",
       {}},
      {"DelDir(R + '/empty')",
       true,
       {"~~ DELDIR {R}/empty", ":: Directory [{R}/empty] has been deleted"},
       rec("DELDIR", R"("mask":"{R}/empty")", 200, "Directory [{R}/empty] has been deleted"),
       "null",
       {"-empty/"}},
      {"DelDir(R + '/a.txt')",
       true,
       {"~~ DELDIR {R}/a.txt", ":: Directory [{R}/a.txt] has been deleted"},
       rec("DELDIR", R"("mask":"{R}/a.txt")", 200, "Directory [{R}/a.txt] has been deleted"),
       "null",
       {"-a.txt 640 alpha"}},
      {"DelDir(R + '/full')",
       false,
       {"~~ DELDIR {R}/full", "!! ERROR: remove {R}/full: Directory not empty"},
       rec("DELDIR", R"("mask":"{R}/full")", 400, "remove {R}/full: Directory not empty"),
       "remove {R}/full: Directory not empty",
       {}},
      {"DelDir(R + '/none')",
       false,
       {"~~ DELDIR {R}/none", "!! ERROR: " + not_found},
       rec("DELDIR", R"("mask":"{R}/none")", 404, not_found),
       "stat " + missing,
       {}},
      {"DelTree(R + '/full')",
       true,
       {"~~ DELTREE {R}/full", ":: Directory tree [{R}/full] has been deleted"},
       rec("DELTREE", R"("mask":"{R}/full")", 200, "Directory tree [{R}/full] has been deleted"),
       "null",
       {"-full/", "-full/x.txt 644 full/x.txt"}},
      // A last element "." or ".." names the folder itself or its parent: refused
      // before anything below it is removed.
      {"DelTree(R + '/full/.')",
       false,
       {"~~ DELTREE {R}/full/.", "!! ERROR: " + refused("{R}/full/.")},
       rec("DELTREE", R"("mask":"{R}/full/.")", 400, refused("{R}/full/.")),
       refused("{R}/full/."),
       {}},
      {"DelTree(R + '/full/./')",
       false,
       {"~~ DELTREE {R}/full/./", "!! ERROR: " + refused("{R}/full/./")},
       rec("DELTREE", R"("mask":"{R}/full/./")", 400, refused("{R}/full/./")),
       refused("{R}/full/./"),
       {}},
      {"DelTree(R + '/full/..')",
       false,
       {"~~ DELTREE {R}/full/..", "!! ERROR: " + refused("{R}/full/..")},
       rec("DELTREE", R"("mask":"{R}/full/..")", 400, refused("{R}/full/..")),
       refused("{R}/full/.."),
       {}},
      {"DelTree(R + '/none')",
       false,
       {"~~ DELTREE {R}/none", "!! ERROR: " + not_found},
       rec("DELTREE", R"("mask":"{R}/none")", 404, not_found),
       "stat " + missing,
       {}},
      {"Chown(R + '/a.txt', '{U}')",
       true,
       {"~~ CHOWN {R}/a.txt", ":: Owner of file [{R}/a.txt] changed to [{U}]"},
       rec("CHOWN", R"("FILE":"{R}/a.txt")", 200, "Owner of file [{R}/a.txt] changed to [{U}]"),
       "null",
       {}},
      {"Chown(R + '/a.txt', 'no-such-account-7q')",
       false,
       {"~~ CHOWN {R}/a.txt", "!! ERROR: unknown account [no-such-account-7q]"},
       rec("CHOWN", R"("FILE":"{R}/a.txt")", 500, "unknown account [no-such-account-7q]"),
       "unknown account [no-such-account-7q]",
       {}},
      {"Chown(R + '/none', '{U}')",
       false,
       {"~~ CHOWN {R}/none", "!! ERROR: stat " + missing},
       rec("CHOWN", R"("FILE":"{R}/none")", 500, "stat " + missing),
       "stat " + missing,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A new tree per case keeps the effects of one operation out of the next.
    TempDir dir;
    MakeFilesTree(dir.path());
    auto before = Snapshot(dir.path());
    // The call goes through Fill because the Chown cases contain "{U}"; paths come from the
    // variable R. String() turns the boolean into text for the comparison below.
    auto r = RunWithRoot(dir.path(), "seen(String(" + Fill(c.call, dir.path()) + "));");
    EXPECT_EQ(r.seen, std::vector<std::string>{c.result ? "true" : "false"});
    ExpectReported(r, Fill(c.lines, dir.path()), Fill(c.record, dir.path()), Fill(c.last_error, dir.path()));
    // The second snapshot must be taken after the script has run, and before the folder goes out
    // of scope with its TempDir.
    EXPECT_EQ(Changes(before, Snapshot(dir.path())), c.changes);
  }
}

// ---- secure erase ------------------------------------------------------------------------

TEST(LocalFiles, SecureEraseOverwritesEveryByteAndKeepsTheFile) {
  struct Case {
    std::string call;
    bool result;
    std::vector<std::string> lines;
    std::string record;
    std::string last_error = "null";
  };
  // Ends inside the FILE value, so a case continues with the file name. Failing cases use it as
  // well as successful ones.
  const std::string ok = R"({"jobID":"TESTJOB","method":"SECUREERASE","FILE":"{R}/)";
  // A missing file gives status 404 and a general text, with the system's reason in LastError. A
  // folder gives 500 and the same text in all three places.
  const Case cases[] = {
      {"SecureErase(R + '/ten.bin', 3)",
       true,
       {"~~ SECUREERASE {R}/ten.bin", ":: File [{R}/ten.bin] securely erased"},
       ok + R"(ten.bin","status":200,"message":"File [{R}/ten.bin] securely erased"})"},
      {"SecureErase(R + '/big.bin')",
       true,  // several chunks, the last one short
       {"~~ SECUREERASE {R}/big.bin", ":: File [{R}/big.bin] securely erased"},
       ok + R"(big.bin","status":200,"message":"File [{R}/big.bin] securely erased"})"},
      {"SecureErase(R + '/none', 2)",
       false,
       {"~~ SECUREERASE {R}/none", "!! ERROR: The system cannot find the file specified"},
       ok + R"(none","status":404,"message":"The system cannot find the file specified"})",
       "stat {R}/none: No such file or directory"},
      {"SecureErase(R + '/folder', 1)",
       false,
       {"~~ SECUREERASE {R}/folder", "!! ERROR: open {R}/folder: Is a directory"},
       ok + R"(folder","status":500,"message":"open {R}/folder: Is a directory"})",
       "open {R}/folder: Is a directory"},
  };
  // The size of big.bin is two full chunks plus 5 bytes, so an erase that handled whole chunks
  // only would leave its end unchanged.
  const std::map<std::string, std::string> originals = {
      {"ten.bin", "0123456789"}, {"big.bin", std::string(2 * kEraseChunkMax + 5, '\0')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir dir;
    // Both files are present in all cases, so the one that the call does not name serves as the
    // control.
    for (const auto& [name, content] : originals) dir.Write(name, content);
    fs::create_directory(dir.path() / "folder");
    auto r = RunWithRoot(dir.path(), "seen(String(" + c.call + "));");
    EXPECT_EQ(r.seen, std::vector<std::string>{c.result ? "true" : "false"});
    ExpectReported(r, Fill(c.lines, dir.path()), Fill(c.record, dir.path()), Fill(c.last_error, dir.path()));
    for (const auto& [name, original] : originals) {
      std::string now = ReadFile(dir.path() / name);
      // The size check comes first because the loop below compares equal offsets in both strings,
      // and because an erase must not truncate the file.
      ASSERT_EQ(now.size(), original.size()) << name;
      // The file named in the call must have changed. The failing calls name "none" and "folder",
      // which contain neither file name, so there both files must be intact.
      bool erased = c.call.find(name) != std::string::npos;
      // Every 8-byte block of an erased file changed (random bytes repeat it with
      // probability 2^-64); others are untouched.
      for (std::size_t at = 0; at < now.size(); at += 8) {
        // compare() clamps its length at the end of a string, so the last, shorter block needs no
        // special treatment.
        ASSERT_EQ(now.compare(at, 8, original, at, 8) != 0, erased) << name << " at " << at;
      }
    }
  }
}

// A job for calling the C++ functions directly; `on_job_id` runs on each JobID read.
class DirectJob : public script::JobContext {
 public:
  // The hook runs before the ID is returned, on the thread that asks for it, so the operation
  // stands still until the hook is done. BoundJobID does not trigger it.
  std::string CurrentJobID() const override {
    if (on_job_id) on_job_id();
    return id;
  }
  const std::string& BoundJobID() const override { return id; }
  bool ConsoleFeedback() const override { return false; }
  void SetLastError(const std::string& text) override { last_error = text; }
  ProgramLog& Log() override { return log; }
  ProcessState& Process() override { return process; }
  const RecordStore* Store() const override { return nullptr; }

  // Halts are stored under this ID, so the operation has to look them up under the same one.
  std::string id = "ERASEJOB";
  // May be left empty, in which case reading the ID has no side effect.
  std::function<void()> on_job_id;
  std::string last_error;
  testing::RecordingLog log;
  ProcessState process;
};

// Tells whether a chunk of a file that was filled with zeros has been overwritten, by looking for
// a nonzero byte. The index counts from 0. The buffer starts out as zeros, so bytes that could not
// be read count as untouched.
bool ChunkTouched(const fs::path& file, std::int64_t index) {
  std::string chunk(kEraseChunkMax, '\0');
  std::ifstream in(file, std::ios::binary);
  in.seekg(index * kEraseChunkMax);
  in.read(chunk.data(), kEraseChunkMax);
  return chunk.find_first_not_of('\0') != std::string::npos;
}

// Makes the timing of a halt deterministic: the hook on the job ID holds the erase between two
// chunks until the halt is stored. This relies on SecureErase reading CurrentJobID between chunks;
// if it stopped doing so, no thread would start and the joinable check would fail.
TEST(LocalFiles, SecureEraseOfALargeFileStopsAtTheNextChunkAfterAHalt) {
  TempDir dir;
  const std::int64_t chunks = 8;
  // All zeros, as ChunkTouched requires.
  fs::path file = dir.Write("large.bin", std::string(chunks * kEraseChunkMax, '\0'));
  DirectJob job;
  // Declared outside the hook because the thread is joined only after the erase has returned.
  std::thread halter;
  bool requested = false;
  // Once the second chunk is on disk, another thread stores the halt while the erase
  // waits; the erase must see it before it writes the third chunk.
  job.on_job_id = [&] {
    // Index 1 is the second chunk. The flag makes later calls return at once; without it a new
    // thread would be assigned to one that is still joinable, which terminates the program.
    if (requested || !ChunkTouched(file, 1)) return;
    requested = true;
    std::promise<void> stored;
    halter = std::thread([&] {
      job.process.halts.Store(job.id);
      stored.set_value();
    });
    // Without this wait the erase could go on and write the third chunk before the halt is
    // visible, and the test would fail at random.
    stored.get_future().wait();
  };
  EXPECT_FALSE(SecureErase(job, file.string(), 1000));
  // Proves that the hook really fired; joining a thread that never started would throw.
  ASSERT_TRUE(halter.joinable());
  halter.join();
  EXPECT_EQ(job.last_error, kHaltSignalText);
  ASSERT_EQ(job.log.records().size(), 1u);
  EXPECT_EQ(job.log.records()[0]["status"], 500);
  EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(chunks * kEraseChunkMax));
  // Chunks 0 and 1 must be overwritten and chunks 2 to 7 must still be zeros, so the erase stopped
  // exactly at the next chunk.
  for (std::int64_t i = 0; i < chunks; ++i) EXPECT_EQ(ChunkTouched(file, i), i < 2) << "chunk " << i;
}

// The s suffix keeps the NUL and what follows it in the string: "a.txt\0*"s has 7 characters,
// where a plain literal converted to std::string would end after 5.
TEST(LocalFiles, APathOrMaskWithANulNamesNothing) {
  using namespace std::string_literals;
  TempDir dir;
  MakeFilesTree(dir.path());
  const std::string root = dir.path().string();
  auto before = Snapshot(dir.path());
  DirectJob job;
  // Cut short at the NUL, each of these would name a.txt or the fixture folder.
  EXPECT_TRUE(ListLocalDir(root, "a.txt\0*"s).entries.empty());
  // True although nothing is deleted, because a mask that matches nothing counts as success.
  EXPECT_TRUE(DelFile(job, root + "/a.txt\0*"s));
  EXPECT_FALSE(DelTree(job, root + "\0/x"s));
  // The NUL is in the destination here. A shortened path would overwrite b.txt with the content of
  // a.txt, which the final comparison would show.
  EXPECT_FALSE(CopyFile(job, root + "/a.txt"s, root + "/b.txt\0x"s));
  EXPECT_FALSE(SecureErase(job, root + "/a.txt\0x"s, 1));
  EXPECT_EQ(Changes(before, Snapshot(dir.path())), std::vector<std::string>{});
}

// ---- silent functions ----------------------------------------------------------------------

TEST(LocalFiles, SilentFunctionsAnswerOnlyThroughTheirResults) {
  // The result is the text that String() makes of the value, so a failed read, an empty string,
  // appears as "".
  struct Step {
    std::string expression;
    std::string result;
  };
  const Step steps[] = {
      {"WriteTextToFile(R + '/new.txt', 'h\u00e9llo')", "true"},
      {"ReadTextFile(R + '/new.txt')", "h\u00e9llo"},
      {"AppendTextToFile(R + '/new.txt', ' more')", "true"},
      {"ReadTextFile(R + '/new.txt')", "h\u00e9llo more"},
      {"AppendTextToFile(R + '/log.txt', 'first')", "true"},
      {"WriteTextToFile(R + '/new.txt', 'x')", "true"},
      {"ReadTextFile(R + '/new.txt') + ReadTextFile(R + '/log.txt')", "xfirst"},
      {"ReadTextFile(R + '/none')", ""},
      {"ReadTextFile(R)", ""},
      {"WriteTextToFile(R + '/none/x.txt', 'x')", "false"},
      {"WriteTextToFile(R, 'x')", "false"},
      {"AppendTextToFile(R, 'x')", "false"},
      {"FileExists(R + '/new.txt')", "true"},
      {"FileExists(R)", "false"},
      {"FileExists(R + '/none')", "false"},
      {"FileExists(R + '/new.txt\\u0000tail')", "false"},  // a NUL must not cut the path short
      {"FileExists('')", "false"},
      {"DirExists('.')", "true"},
      {"DirExists(R)", "true"},
      {"DirExists(R + '/new.txt')", "false"},
      {"DirExists(R + '\\u0000/new.txt')", "false"},
      {"DirExists('')", "false"},
      {"ReadTextFile(R + '/pipe')", ""},  // a named pipe without a writer must not block
      {"ReadTextFile(R + '/largest').length", "33554432"},
      {"ReadTextFile(R + '/too-large')", ""},  // beyond the bound: nothing is read
      {"FileType(R + '/pipe')", "unknown"},
  };
  TempDir dir;
  // The pipe never gets a writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // Sparse files at the text bound and one byte beyond it.
  fs::resize_file(dir.Write("largest", ""), kMaxTextBytes);
  fs::resize_file(dir.Write("too-large", ""), kMaxTextBytes + 1);
  std::string source;
  std::vector<std::string> expected;
  for (const Step& s : steps) {
    // One statement per step, so the results arrive in seen in the order of the table.
    source += "seen(String(" + s.expression + "));\n";
    expected.push_back(s.result);
  }
  auto r = RunWithRoot(dir.path(), source);
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  // Guards the loop below, which indexes both lists with the same position.
  ASSERT_EQ(r.seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.seen[i], expected[i]) << steps[i].expression;
  // RunWithRoot switches console feedback on, so empty output shows that these functions do not
  // report at all, not that reporting was off. Several steps fail, yet no log record and no
  // LastError may remain.
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(r.last_error, "null");
}

// Gives files their bare case name, with no extension, so the type can only come from the content.
TEST(LocalFiles, FileTypeNamesFormatsBySignature) {
  using namespace std::string_literals;
  struct Case {
    std::string name, content, type;
  };
  // Literals with NULs need the s suffix. Hex escapes swallow following hex digits, hence
  // "\x66typ" for "ftyp" and "\x45LF" for "ELF", and "ustar\0" is kept apart from "00" because
  // "\000" would be a single octal escape. Padding puts markers at their offsets: 4 + 26 = 30 for
  // the first entry name in the epub, 257 for "ustar", and 4 + 60 = 64 for "PE". The two cases
  // ending in -text begin with the letters of a signature but must stay unknown.
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"wav", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/x-msvideo"},
      {"tiff", "MM\0*\0\0\0\x08"s, "image/tiff"},
      {"mp4", "\0\0\0\x18\x66typmp42\0\0\0\0"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"mp3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
      {"flac", "fLaC\0\0\0\x22"s, "audio/flac"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"epub", "PK\x03\x04"s + std::string(26, '\0') + "mimetypeapplication/epub+zip",
       "application/epub+zip"},
      {"tar", std::string(257, 'x') + "ustar\0" + "00"s, "application/x-tar"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
      {"7z", "7z\xBC\xAF\x27\x1C\0\x04"s, "application/x-7z-compressed"},
      {"pdf", "%PDF-1.7\n"s, "application/pdf"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"elf", "\x7F\x45LF\x02\x01\x01"s, "application/x-executable"},
      {"exe", "MZ\x90\0"s + std::string(60, '\0') + "PE\0\0"s,
       "application/vnd.microsoft.portable-executable"},
      {"mz-text", "MZ is not a program here\n", "unknown"},
      {"bm-text", "BMW service notes\n", "unknown"},
      {"text", "plain words\n", "unknown"},
      {"one-byte", "\xFF", "unknown"},
      {"empty", "", "unknown"},
  };
  TempDir dir;
  std::string source;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    dir.Write(c.name, c.content);
    // The name goes into the script unescaped, so case names must not contain quotes or
    // backslashes.
    source += "seen(FileType(R + '/" + c.name + "'));\n";
    expected.push_back(c.type);
  }
  // A missing file and a folder have no table row; they add two results at the end, so expected
  // grows by two as well.
  source += "seen(FileType(R + '/none')); seen(FileType(R));";
  expected.insert(expected.end(), {"unknown", "unknown"});
  auto r = RunWithRoot(dir.path(), source);
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  ASSERT_EQ(r.seen.size(), expected.size());
  // Runs over the table only, since the two extra results have no case name to print; they are
  // compared on their own afterwards.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.seen[i], expected[i]) << cases[i].name;
  EXPECT_EQ(std::vector<std::string>(r.seen.end() - 2, r.seen.end()),
            (std::vector<std::string>{"unknown", "unknown"}));
  // Failing to identify a file, or not finding it, must not leave a log record either.
  EXPECT_TRUE(r.log.empty());
}

}  // namespace
}  // namespace ombrix::library

// Run, RunAsync and Zip, exercised through real script jobs, real child processes and
// Info-ZIP's unzip as the independent reader of the archives.
#include "library/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "library/library.h"
#include "script/job_runner.h"
#include "support/halted_job.h"
#include "support/process.h"
#include "support/script_job.h"
#include "support/script_text.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Lines;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunScriptJob;
using testing::TempDir;

// `text` with every "@" replaced by `dir`.
std::string At(std::string text, const fs::path& dir) {
  // The search resumes behind the inserted path, so an "@" inside `dir` itself is not expanded
  // again and the loop ends. With `dir` "/tmp/x", "@/a @/b" becomes "/tmp/x/a @/b", `at` moves to
  // 6 and the next hit is at 9.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, dir.string());
    at += dir.string().size();
  }
  return text;
}

// A JavaScript string literal holding `text`.
std::string Js(const std::string& text) { return OrderedJson(text).dump(); }

// The record with its timing values blanked, so that a row can spell the rest out.
std::string Untimed(OrderedJson record) {
  // The key is looked up first because indexing with a missing key would add it; ZIP records carry
  // no latency and must compare without one.
  if (record.contains("latency")) record["latency"] = 0;
  if (record.contains("latency_human")) record["latency_human"] = "";
  return record.dump();
}

// The helper program writes each argument it receives on a line of its own, so the file `args`
// shows exactly how Run split the command line.
TEST(Processes, CommandLinesSplitIntoProgramAndArguments) {
  TempDir dir;
  // The program lies in a folder with a blank, so every row also quotes the program.
  fs::path program =
      dir.Write("bin dir/args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                       (dir.path() / "args").string() + "\"\n");
  fs::permissions(program, fs::perms::owner_all);
  struct Row {
    std::string arguments;
    std::vector<std::string> expected;
  };
  // Only double quotes group words, and they also end the word before them: a"b c"d gives a, b c
  // and d. A single-quoted stretch stays one argument with its quotes kept. An unpaired quote of
  // either kind merely separates, so don't gives don and t. No shell is involved, hence $HOME and
  // *.txt arrive as written.
  const std::vector<Row> rows = {
      {"", {}},
      {R"(-a "x y")", {"-a", "x y"}},
      {" \t a \t b  ", {"a", "b"}},
      {R"('x y' z)", {"'x y'", "z"}},
      {R"(a"b c"d)", {"a", "b c", "d"}},
      {R"("" x)", {"", "x"}},
      {R"("it's" 'say "hi"')", {"it's", R"('say "hi"')"}},
      {R"(x "unclosed y)", {"x", "unclosed", "y"}},
      {R"(don't stop)", {"don", "t", "stop"}},
      {"$HOME *.txt ;|>", {"$HOME", "*.txt", ";|>"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    // Without this, a program that failed to start could pass on the file left by the previous
    // row.
    fs::remove(dir.path() / "args");
    // Two layers of quoting: the inner double quotes keep the blank in the program's path together
    // for Run, and Js makes the whole command line a script literal.
    auto r = RunScriptJob("seen(String(Run(" + Js("\"" + program.string() + "\" " + row.arguments) + ")));");
    ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.last_error;
    // An empty argument shows up as an empty line, while a call without arguments leaves an empty
    // file, so {"", "x"} and {} stay distinguishable.
    EXPECT_EQ(Lines(ReadFile(dir.path() / "args")), row.expected);
  }
}

TEST(Processes, EveryCallReportsAsDocumented) {
  TempDir dir;
  dir.Write("src/file.txt", "content");
  struct Row {
    std::string call;
    std::string result;  // typeof and String() of the result
    // Lines expected in the job's LogTail, in order: the call itself, then an ERROR line if it
    // failed.
    std::vector<std::string> tail;
    std::string record;  // empty: no record
    // The text "null" stands for a call that left no error, which includes calls refused for a
    // missing or blank argument.
    std::string last_error;
  };
  const std::string run = R"({"jobID":"TESTJOB","method":"RUN",)";
  const std::string async = R"({"jobID":"TESTJOB","method":"RUNASYNC",)";
  // Closes the record opened by `run` or `async`; the 0 and the empty string are the values
  // Untimed puts in place of the measured ones.
  const std::string timed_ok =
      R"("status":200,"latency":0,"latency_human":"","message":"External process executed"})";
  const std::string zip = R"({"jobID":"TESTJOB","method":"ZIP","what":"@/src",)";
  // The check is case-sensitive: out.ZIP is refused just like outzip.
  const std::string extension_error = "checking extension: filename must have a .zip extension";
  // Run is true only for exit status 0, whereas RunAsync reports just the start, so /bin/false
  // still yields true there. A blank command gives false without a log line, record or error. Zip
  // hands back undefined or null according to the argument that is missing, and is equally silent.
  const std::vector<Row> rows = {
      {"Run('/bin/true')",
       "boolean:true",
       {"RUN /bin/true []"},
       run + R"("exe":"/bin/true","params":"[]",)" + timed_ok,
       "null"},
      {"Run('false')",
       "boolean:false",
       {"RUN false []", "ERROR: exit status 1"},
       run +
           R"("exe":"false","params":"[]","status":500,"latency":0,"latency_human":"","message":"exit status 1"})",
       "exit status 1"},
      {R"(Run('/bin/sh -c "exit 3"'))",
       "boolean:false",
       {"RUN /bin/sh [-c exit 3]", "ERROR: exit status 3"},
       run +
           R"("exe":"/bin/sh","params":"[-c exit 3]","status":500,"latency":0,"latency_human":"","message":"exit status 3"})",
       "exit status 3"},
      {R"(Run('/bin/sh -c "kill -9 $$"'))",
       "boolean:false",
       {"RUN /bin/sh [-c kill -9 $$]", "ERROR: signal: killed"},
       run +
           R"("exe":"/bin/sh","params":"[-c kill -9 $$]","status":500,"latency":0,"latency_human":"","message":"signal: killed"})",
       "signal: killed"},
      {"Run('no-such-program-here x')",
       "boolean:false",
       {"RUN no-such-program-here [x]",
        R"(ERROR: exec: "no-such-program-here": executable file not found in $PATH)"},
       run +
           R"("exe":"no-such-program-here","params":"[x]","status":500,"latency":0,"latency_human":"","message":"exec: \"no-such-program-here\": executable file not found in $PATH"})",
       R"(exec: "no-such-program-here": executable file not found in $PATH)"},
      {"RunAsync('/bin/false')",
       "boolean:true",
       {"RUNASYNC /bin/false []"},
       async + R"("exe":"/bin/false","params":"[]",)" + timed_ok,
       "null"},
      {"RunAsync('/no/such/program')",
       "boolean:false",
       {"RUNASYNC /no/such/program []", R"(ERROR: exec: "/no/such/program": No such file or directory)"},
       async +
           R"("exe":"/no/such/program","params":"[]","status":500,"latency":0,"latency_human":"","message":"exec: \"/no/such/program\": No such file or directory"})",
       R"(exec: "/no/such/program": No such file or directory)"},
      {"Run()", "boolean:false", {}, "", "null"},
      {"Run(null)", "boolean:false", {}, "", "null"},
      {"Run('')", "boolean:false", {}, "", "null"},
      {"RunAsync(' \\t ')", "boolean:false", {}, "", "null"},
      {"Zip(undefined, '@/a.zip')", "undefined:undefined", {}, "", "null"},
      {"Zip(null, '@/a.zip')", "object:null", {}, "", "null"},
      {"Zip('@/src')", "undefined:undefined", {}, "", "null"},
      {"Zip('@/src', '@/new/deeper/out.zip')",
       "boolean:true",
       {"ZIP @/src -> @/new/deeper/out.zip"},
       zip + R"("zipArchive":"@/new/deeper/out.zip","status":200,"message":"archive created"})",
       "null"},
      {"Zip('@/src', '@/out.ZIP')",
       "boolean:false",
       {"ZIP @/src -> @/out.ZIP", "ERROR: " + extension_error},
       zip + R"("zipArchive":"@/out.ZIP","status":500,"message":")" + extension_error + "\"}",
       extension_error},
      {"Zip('@/src', '@/outzip')",
       "boolean:false",
       {"ZIP @/src -> @/outzip", "ERROR: " + extension_error},
       zip + R"("zipArchive":"@/outzip","status":500,"message":")" + extension_error + "\"}",
       extension_error},
      {"Zip('@/missing', '@/m.zip')",
       "boolean:false",
       {"ZIP @/missing -> @/m.zip", "ERROR: stat @/missing: No such file or directory"},
       R"({"jobID":"TESTJOB","method":"ZIP","what":"@/missing","zipArchive":"@/m.zip","status":500,"message":"stat @/missing: No such file or directory"})",
       "stat @/missing: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    // The result is held in a variable so that typeof and String() describe one and the same call.
    auto r = RunScriptJob("var r = " + At(row.call, dir.path()) + "; seen(typeof r + ':' + String(r));");
    // A failing call must not raise a script exception; even the rows that expect false let the
    // script run to its end.
    ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    EXPECT_EQ(r.seen, std::vector<std::string>{row.result});
    std::vector<std::string> tail;
    for (const auto& line : row.tail) tail.push_back(At(line, dir.path()));
    EXPECT_EQ(r.record.LogTail, tail);
    if (row.record.empty()) {
      EXPECT_TRUE(r.log.empty());
    } else {
      // Stops the test here if there is no record, because the next line indexes the first one.
      ASSERT_EQ(r.log.size(), 1u);
      // Compared as text, so the order of the fields counts as well as their values.
      EXPECT_EQ(Untimed(r.log[0]), At(row.record, dir.path()));
    }
    EXPECT_EQ(r.last_error, At(row.last_error, dir.path()));
    EXPECT_TRUE(r.stdout_text.empty());
  }
  // A refused or failed Zip must not leave a file at its target, not even an empty one.
  for (const char* refused : {"out.ZIP", "outzip", "m.zip", "a.zip"})
    EXPECT_FALSE(fs::exists(dir.path() / refused));
}

TEST(Processes, ProgramsGetNullStreamsAndNoOtherDescriptors) {
  TempDir dir;
  // A descriptor this process leaves open to children unless the start closes it.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  // Inside the parentheses $$ is still the pid of the outer shell, so the listing shows that
  // shell's descriptors and not those of ls. The redirection to the file covers the parentheses
  // only, which leaves the shell's own stdout visible as it was received. The text must stay free
  // of quotes, as it is placed inside double quotes within a single-quoted script string.
  std::string probe =
      "(ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > @/fds; "
      "echo leaked; echo leaked >&2";
  for (const char* function : {"Run", "RunAsync"}) {
    SCOPED_TRACE(function);
    fs::remove(dir.path() / "fds");
    auto r = RunScriptJob("seen(String(" + std::string(function) + "('/bin/sh -c \"" + At(probe, dir.path()) +
                          "\"')));");
    EXPECT_EQ(r.seen, std::vector<std::string>{"true"}) << r.last_error;
    // RunAsync returns before its program has written anything, so the file is polled; six lines
    // are three descriptor numbers and three link targets.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Lines(ReadFile(dir.path() / "fds")).size() < 6 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An inherited descriptor would add a further number to the first part, and a stream that is
    // not /dev/null would change the second.
    EXPECT_EQ(ReadFile(dir.path() / "fds"), "0\n1\n2\n/dev/null\n/dev/null\n/dev/null\n");
    // Both "leaked" lines have to vanish in the null streams.
    EXPECT_EQ(r.stdout_text, "");
  }
  ::close(inheritable);
}

// The state letter of process `pid` ('R', 'S', 'Z', ...), or 0 once it is gone.
char StateOf(const std::string& pid) {
  std::string stat = ReadFile("/proc/" + pid + "/stat");
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so the last ")" is the one to trust. In "42 (a) b) S 1" it sits at 8 and the state letter at
  // 10.
  std::size_t paren = stat.rfind(')');
  // Text without a ")" or cut off right behind it counts as gone, which also keeps the index in
  // range.
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

TEST(Processes, RunAsyncReturnsAtOnceAndItsProgramOutlivesTheJobWithoutAZombie) {
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  auto r = RunScriptJob(At(
      R"(seen(String(RunAsync('/bin/sh -c "echo $$ > @/pid; sleep 2; echo done > @/done"'))))", dir.path()));
  // The limit lies below the program's sleep of 2 seconds, so a call that waited for its program
  // would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.last_error;
  // The program is still in its sleep when the job has ended; the same file is expected at the end
  // of the test.
  EXPECT_FALSE(fs::exists(dir.path() / "done"));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string pid;
  while (pid.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(dir.path() / "pid");
    // The newline is written last, so its presence shows that the whole pid has been read and not
    // just its first digits.
    if (text.ends_with('\n')) pid = text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pid.empty());
  char state = StateOf(pid);
  // A zombie keeps its /proc entry with state Z, so only a process that was also reaped brings the
  // state to 0. The deadline is shared with the wait for the pid above.
  while (state != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = StateOf(pid);
  }
  EXPECT_EQ(state, 0) << "process " << pid << " still there in state " << state;
  EXPECT_EQ(ReadFile(dir.path() / "done"), "done\n");
}

// A process is gone once /proc no longer lists it or it is a zombie waiting for init.
bool Gone(const std::string& pid) {
  // Read once, so that both comparisons judge the same moment.
  char state = StateOf(pid);
  return state == 0 || state == 'Z';
}

// Polls for up to 10 seconds and returns an empty string on timeout, which the caller has to
// check. The trailing newline marks a completely written pid.
std::string WaitForPid(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(file);
    if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(Processes, AHaltEndsRunWithTheProgramsWholeProcessGroup) {
  struct Row {
    std::string name;
    std::string trap;  // shell command that sets up the program's TERM handling
    bool shutdown;     // the service's shutdown instead of a halt of this job
    // Upper limit for the time from the halt request until Run has logged its end.
    std::chrono::milliseconds at_most;
  };
  const Row rows[] = {
      // TERM ends the program and what it started at once.
      {"obedient, halted", "", false, std::chrono::milliseconds(1500)},
      // The program and its child ignore TERM: KILL after the grace period.
      {"stubborn, shutdown", "trap '' TERM", true, kRunHaltGrace + std::chrono::milliseconds(1500)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The trap stands before the sleep because an ignored signal stays ignored in child processes,
    // which makes the child stubborn too. `wait` keeps the program running, and 300 seconds
    // outlast every deadline in this test, so the child cannot disappear by itself in time.
    fs::path program = dir.Write("program.sh", "#!/bin/sh\n" + row.trap + "\nsleep 300 &\necho $! > \"" +
                                                   (dir.path() / "child").string() + "\"\nwait\n");
    fs::permissions(program, fs::perms::owner_all);
    std::chrono::steady_clock::duration took{};
    std::string child;
    auto r =
        RunScriptJob("seen(String(Run(" + Js(program.string()) + ")));", "TESTJOB", [&](ProcessState& p) {
          // Once the pid file is there, the trap is set and the child has started, so the halt
          // cannot arrive too early to test either.
          child = WaitForPid(dir.path() / "child");
          auto asked = std::chrono::steady_clock::now();
          if (row.shutdown) {
            p.shutdown.Set();
          } else {
            // The halt is addressed by job ID, so this must be the ID passed to RunScriptJob.
            p.halts.Store("TESTJOB");
          }
          // The first LogTail line announces the call and the second reports its failure, so a
          // size of 2 marks the end of Run. The limit of 10 seconds keeps a halt that is ignored
          // from blocking here forever.
          while (p.jobs.Get("TESTJOB")->LogTail.size() < 2 &&
                 std::chrono::steady_clock::now() - asked < 10s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          took = std::chrono::steady_clock::now() - asked;
        });
    // With an empty pid, StateOf would look at the wrong path and the checks on the child would
    // prove nothing.
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
    EXPECT_EQ(r.last_error, "Halt signal received, gracefully stopping job execution");
    EXPECT_LT(took, row.at_most);
    // The child is not a child of this test process, so it cannot be waited for directly and is
    // polled through /proc.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!Gone(child) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(Gone(child)) << "the program's child " << child << " outlived the halt";
    // Keeps a failed run from leaving the 300-second sleep behind.
    if (!Gone(child)) ::kill(std::stoi(child), SIGKILL);
  }
}

// Hang guard for the service's job path: a job blocked in Sleep or waiting for a program
// is halted through the registry and ends Halted promptly, not after its wait.
TEST(Processes, AHaltOfAPoolJobWaitingInSleepOrForAProgramEndsItPromptly) {
  // The second row's sleeps are each shorter than the time limit, so the halt must end the endless
  // loop and not merely one wait.
  const std::pair<const char*, const char*> rows[] = {
      {"Sleep", "Log('waiting'); Sleep(60000);"},
      {"short Sleep", "Log('waiting'); while (true) Sleep(400);"},
      {"Run", "Log('waiting'); Run('sleep 60');"},
  };
  for (const auto& [name, source] : rows) {
    SCOPED_TRACE(name);
    auto halted = testing::HaltWhileWaiting(source, 100ms);  // well inside the wait
    // Far below the 60 seconds that the first and third row would otherwise wait.
    EXPECT_LT(halted.took, 3s);
    EXPECT_EQ(halted.status, "Halted");
  }
}

TEST(Processes, ZipWithNothingToAddFailsAndKeepsAnExistingArchive) {
  TempDir dir;
  dir.Write("src/file.txt", "content");
  // A named pipe is neither a regular file nor a folder, and opening one for reading without a
  // writer would normally block, so Zip has to pass it over without hanging.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  auto made = RunScriptJob(At("seen(String(Zip('@/src/file.txt', '@/keep.zip')));", dir.path()));
  ASSERT_EQ(made.seen, std::vector<std::string>{"true"}) << made.last_error;
  // Kept as raw bytes, so that even a rewrite with the same entries but other details would be
  // noticed.
  const std::string archive = ReadFile(dir.path() / "keep.zip");
  // Zipping keep.zip onto itself leaves nothing to add, since the target is never packed. The
  // device and the pipe cannot be added at all. Each of those two is tried with an existing target
  // and with a new one.
  const std::pair<const char*, const char*> calls[] = {
      {"@/keep.zip", "@/keep.zip"}, {"/dev/null", "@/keep.zip"}, {"@/pipe", "@/keep.zip"},
      {"/dev/null", "@/new.zip"},   {"@/pipe", "@/new.zip"},
  };
  for (auto [source, target] : calls) {
    SCOPED_TRACE(std::string(source) + " -> " + target);
    auto r =
        RunScriptJob(At(std::string("seen(String(Zip('") + source + "', '" + target + "')));", dir.path()));
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
    std::string error =
        "nothing to archive: " + At(source, dir.path()) + " has no file or folder that can be added";
    EXPECT_EQ(r.last_error, error);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], error);
    EXPECT_EQ(ReadFile(dir.path() / "keep.zip"), archive);
    // With no earlier archive to keep, the failure must not create one either.
    EXPECT_FALSE(fs::exists(dir.path() / "new.zip"));
  }
  // The entry carries the bare file name, without the src folder it came from.
  EXPECT_EQ(RunProcess({"unzip", "-Z1", (dir.path() / "keep.zip").string()}, dir.path()).out, "file.txt\n");
}

struct TreeItem {
  std::string name;  // relative to the temporary folder; a trailing slash makes a folder
  std::string content;
  fs::perms mode;
  std::time_t mtime;
};

void SetMtime(const fs::path& path, std::time_t mtime) {
  // The first element is the access time and the second the modification time, both on whole
  // seconds.
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(Processes, ZipWritesArchivesThatInfoZipReadsBack) {
  TempDir dir;
  std::string compressible;
  // Repeats every seven lines and comes to 14000 bytes. The text file and the .JPG share it, so a
  // difference in how they are stored cannot come from their content.
  for (int i = 0; i < 2000; ++i) compressible += "line " + std::to_string(i % 7) + "\n";
  // Odd seconds: DOS times alone would lose them.
  const std::vector<TreeItem> tree = {
      {"data/", "", fs::perms(0750), 1600000001},
      {"data/a.txt", compressible, fs::perms(0644), 1600003603},
      {"data/empty/", "", fs::perms(0700), 1600007205},
      {"data/photo.JPG", compressible, fs::perms(0600), 1600010807},
      {"data/sub/", "", fs::perms(0755), 1600014409},
      {"data/sub/deep/", "", fs::perms(0711), 1600018011},
      {"data/sub/deep/b.bin", std::string("\0\1\2\3", 4), fs::perms(0640), 1600021613},
      {"data/sub/run.sh", "#!/bin/sh\n", fs::perms(0755), 1600025215},
  };
  for (const TreeItem& item : tree) {
    if (item.name.ends_with('/')) {
      fs::create_directories(dir.path() / item.name);
    } else {
      dir.Write(item.name, item.content);
    }
  }
  // Created before modes and times are set, because a new entry changes the modification time of
  // its folder.
  fs::create_symlink("a.txt", dir.path() / "data/link");
  // An earlier archive in the zipped folder: replaced, and never packed into itself.
  dir.Write("data/old.zip", "not yet an archive");
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {  // children before their folders
    fs::permissions(dir.path() / it->name, it->mode);
    SetMtime(dir.path() / it->name, it->mtime);
  }

  // The second call covers a single file as source and a target folder that does not exist yet.
  auto r =
      RunScriptJob(At("seen(String(Zip('@/data', '@/data/old.zip'))); seen(String(Zip('@/data/sub/run.sh', "
                      "'@/single/one.zip')));",
                      dir.path()));
  ASSERT_EQ(r.seen, (std::vector<std::string>{"true", "true"})) << r.last_error;
  fs::path archive = dir.path() / "data/old.zip";
  auto test = RunProcess({"unzip", "-t", archive.string()}, dir.path());
  // Info-ZIP unpacks every entry in memory and checks its CRC here.
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;

  std::vector<std::string> names;
  for (const TreeItem& item : tree) names.push_back(item.name);
  // Puts the link between data/empty/ and data/photo.JPG, its place in the sorted listing. The
  // comparison below checks order too, and it would also show data/old.zip if the archive had
  // packed itself.
  names.insert(names.begin() + 3, "data/link");
  EXPECT_EQ(Lines(RunProcess({"unzip", "-Z1", archive.string()}, dir.path()).out), names);
  EXPECT_EQ(Lines(RunProcess({"unzip", "-Z1", (dir.path() / "single/one.zip").string()}, dir.path()).out),
            std::vector<std::string>{"run.sh"});

  // unzip -v: "Length Method Size Cmpr Date Time CRC-32 Name"; level 9 shows as Defl:X.
  std::map<std::string, std::string> methods;
  for (const std::string& line : Lines(RunProcess({"unzip", "-v", archive.string()}, dir.path()).out)) {
    std::istringstream fields(line);
    std::string length, method, skip, name;
    // After length and method, the five skipped fields are size, ratio, date, time and CRC.
    // Headings, rulers and the total line drop out because their last field does not start with
    // "data".
    if (fields >> length >> method >> skip >> skip >> skip >> skip >> skip >> name &&
        name.starts_with("data")) {
      methods[name] = method;
    }
  }
  std::map<std::string, std::string> expected_methods;
  // Folders, the link and the .JPG are expected uncompressed, the latter despite its compressible
  // content. The other files are deflated regardless of size, even the one of 4 bytes.
  for (const std::string& name : names) expected_methods[name] = "Stored";
  for (const char* deflated : {"data/a.txt", "data/sub/deep/b.bin", "data/sub/run.sh"}) {
    expected_methods[deflated] = "Defl:X";
  }
  EXPECT_EQ(methods, expected_methods);

  fs::path out = dir.path() / "out";
  auto extract = RunProcess({"unzip", "-q", archive.string(), "-d", out.string()}, dir.path());
  ASSERT_EQ(extract.exit_code, 0) << extract.out << extract.err;
  for (const TreeItem& item : tree) {
    SCOPED_TRACE(item.name);
    fs::path extracted = out / item.name;
    struct stat st {};
    ASSERT_EQ(::stat(extracted.c_str(), &st), 0);
    // The mask removes the file type: a folder's 040750 becomes 0750.
    EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(item.mode));
    // DOS times count in steps of two seconds, so an odd value can only come back from a finer
    // timestamp in the entry. For data/ it must be the time set before the Zip call, even though
    // the archive is written into that folder.
    EXPECT_EQ(st.st_mtime, item.mtime);
    if (!item.name.ends_with('/')) {
      EXPECT_EQ(ReadFile(extracted), item.content);
    }
  }
  // The target comes back as the relative text it was created with, so the link was archived as a
  // link and not as a copy of a.txt.
  EXPECT_EQ(fs::read_symlink(out / "data/link"), "a.txt");
}

}  // namespace
}  // namespace ombrix::library

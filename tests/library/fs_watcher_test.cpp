// FsWatcher through real script jobs on real folders: the changes other processes and
// the script itself make, the filters, the delay, and the end of the reader thread and
// the inotify descriptor with the job.
#include "library/fs_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/ticker.h"
#include "remote/test_job.h"
#include "support/script_job.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunScriptJob;
using testing::TempDir;

// `text` with every "@" replaced by `dir`.
std::string At(std::string text, const fs::path& dir) {
  // The search goes on behind the inserted path, so an "@" inside the path itself is not replaced
  // again, which would never end.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, dir.string());
    at += dir.string().size();
  }
  return text;
}

// Drops order and repetition, so a test that cares about the number of changes has to compare
// sizes as well.
std::set<std::string> AsSet(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

// Script lines that wait for the reader and report every change as "EVENT path".
constexpr const char* kReport = R"(
  Sleep(600);
  for (const e of w.Events()) seen(e.Event + ' ' + e.Object);
)";

// A file moved into a folder counts as CREATE and one moved out as RENAME. The order of the words
// is fixed, whatever bits the mask combines.
TEST(FsWatcher, KindTextsJoinInTheirFixedOrder) {
  EXPECT_EQ(KindText(IN_CREATE), "CREATE");
  EXPECT_EQ(KindText(IN_MOVED_TO), "CREATE");
  EXPECT_EQ(KindText(IN_MODIFY | IN_CREATE), "CREATE|WRITE");
  EXPECT_EQ(KindText(IN_ATTRIB | IN_MOVED_FROM | IN_MODIFY | IN_DELETE | IN_CREATE),
            "CREATE|REMOVE|WRITE|RENAME|CHMOD");
  // IN_ISDIR only marks the subject as a folder; alone it names no change, hence the empty text.
  EXPECT_EQ(KindText(IN_ISDIR), "");
  WatchSettings no_writes;
  no_writes.NotifyWrite = false;
  // A switched-off kind is held back only when it is the whole text.
  EXPECT_FALSE(Passes(no_writes, "WRITE", "a"));
  EXPECT_TRUE(Passes(no_writes, "CREATE|WRITE", "a")) << "a combination always passes";
  // The pattern is [ab]?\* without the C++ escaping: a fits the set, 1 the question mark, the
  // backslash itself, and the star takes x. Were the backslash an escape, the name would need a
  // literal star after a1.
  EXPECT_TRUE(NameMatches("[ab]?\\*", "a1\\x")) << "the backslash is no escape";
}

TEST(FsWatcher, ACopyGivesCreateAndWritesUnlessWritesAreOff) {
  for (bool writes : {true, false}) {
    SCOPED_TRACE(writes);
    TempDir dir;
    // Lies outside the watched folder "in" and is written before the script runs, so only the copy
    // can be reported.
    dir.Write("source.txt", std::string(100'000, 'x'));
    fs::create_directory(dir.path() / "in");
    auto r = RunScriptJob(At(R"(
      const w = new FsWatcher();
      w.NotifyWrite = )" + std::string(writes ? "true" : "false") +
                                 R"(;
      w.NotifyChmod = false;
      seen(String(w.WatchDir('@/in', false)));
      seen(String(w.Start()));
      Run('cp @/source.txt @/in/copy.txt');
    )" + kReport,
                             dir.path()));
    ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    // Guards the iterator arithmetic below: the first two entries are the results of WatchDir and
    // Start, the rest are changes.
    ASSERT_GE(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0], "true");
    EXPECT_EQ(r.seen[1], "true");
    std::vector<std::string> changes(r.seen.begin() + 2, r.seen.end());
    std::string copy = (dir.path() / "in/copy.txt").string();
    std::set<std::string> expected = {"CREATE " + copy};
    // Creation and writing arrive as two separate changes, not as one CREATE|WRITE.
    if (writes) expected.insert("WRITE " + copy);
    EXPECT_EQ(AsSet(changes), expected);
    // The set alone would hide repeated entries; the size shows that however many writes cp makes,
    // they become one change.
    EXPECT_EQ(changes.size(), expected.size()) << "one change per path and kind";
    EXPECT_EQ(r.record.FSWatcherEvents, static_cast<std::int64_t>(changes.size()));
    EXPECT_EQ(r.last_error, "null");
  }
}

// early.txt is written between WatchDir and Start, late.txt after Start, so the two files differ
// only in which side of Start they fall on.
TEST(FsWatcher, ChangesBeforeStartAreNotCollected) {
  TempDir dir;
  auto r = RunScriptJob(At(R"(
    const w = new FsWatcher();
    w.WatchDir('@', false);
    WriteTextToFile('@/early.txt', 'x');
    w.Start();
    WriteTextToFile('@/late.txt', 'x');
  )" + std::string(kReport),
                           dir.path()));
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  // Looks for the bare name rather than one full entry, so a change of any kind to early.txt fails
  // the test.
  for (const std::string& s : r.seen) EXPECT_EQ(s.find("early"), std::string::npos) << s;
  EXPECT_TRUE(AsSet(r.seen).contains("CREATE " + (dir.path() / "late.txt").string()));
}

TEST(FsWatcher, RepeatedWritesGiveOneWriteWithTheFirstTimeStampAfterTheDelay) {
  TempDir dir;
  // Exists before the watch, so the appends give WRITE without a CREATE.
  dir.Write("log.txt", "");
  // Three writes 400 ms apart with a delay of 2 s: nothing at 1 s, one WRITE carrying
  // the first write's time once 2 s have passed since it.
  auto r = RunScriptJob(At(R"(
    const w = new FsWatcher();
    w.DelayBySeconds = 2;
    w.NotifyChmod = false;
    w.WatchDir('@', false);
    w.Start();
    const before = Date.now();
    AppendTextToFile('@/log.txt', 'a');
    const after = Date.now();
    Sleep(400); AppendTextToFile('@/log.txt', 'b');
    Sleep(400); AppendTextToFile('@/log.txt', 'c');
    Sleep(200);
    seen('early ' + w.Events().length);
    while (Date.now() - before < 2100) Sleep(50);
    const got = w.Events();
    seen('late ' + got.length);
    for (const e of got) {
      seen(e.Event + ' ' + e.Object);
      seen('first ' + (e.TimeStamp >= before && e.TimeStamp <= after + 50));
    }
    seen('again ' + w.Events().length);
  )",
                           dir.path()));
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  // The writes come at about 0, 400 and 800 ms and the reads at 1,000 and 2,100 ms. If each write
  // restarted the delay, the change would be due at 2,800 ms and the second read would find
  // nothing. The final "again 0" shows that Events hands a change over once.
  std::vector<std::string> expected = {"early 0", "late 1", "WRITE " + (dir.path() / "log.txt").string(),
                                       "first true", "again 0"};
  EXPECT_EQ(r.seen, expected);
  EXPECT_EQ(r.record.FSWatcherEvents, 1);
}

// Three files are created under each filter setting, and the set of names reported must match the
// row exactly.
TEST(FsWatcher, InclusionAndExclusionPatternsFilterNames) {
  struct Row {
    std::string filters;  // script lines setting the filters
    std::set<std::string> reported;
  };
  // In the first row *.xml admits both xml files and ~* then removes one. In the second, one
  // matching inclusion pattern is enough. In the third, order.?*? wants two or more characters
  // after the dot, so only ~order.xml is left. The last assigns a list with a number in it and a
  // plain string instead of a list: neither filters, and all three names arrive.
  const std::vector<Row> rows = {
      {"w.InclusionFilter = ['*.xml']; w.ExclusionFilter = ['~*'];", {"order.xml"}},
      {"w.InclusionFilter.push('*.txt', '[~]*');", {"order.txt", "~order.xml"}},
      {"w.ExclusionFilter = ['order.?*?'];", {"~order.xml"}},
      {"w.InclusionFilter = ['*.xml', 3]; w.ExclusionFilter = '*';",
       {"order.xml", "order.txt", "~order.xml"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filters);
    // A fresh folder per row, so every write is a creation and no file of an earlier row
    // interferes.
    TempDir dir;
    auto r = RunScriptJob(At(R"(
      const w = new FsWatcher();
      w.NotifyWrite = false;
      w.NotifyChmod = false;
    )" + row.filters + R"(
      w.WatchDir('@', false);
      w.Start();
      w.InclusionFilter = ['nothing'];  // the reader keeps the filters of Start
      for (const n of ['order.xml', '~order.xml', 'order.txt']) WriteTextToFile('@/' + n, 'x');
    )" + kReport,
                             dir.path()));
    ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    std::set<std::string> expected;
    // With writes and mode changes switched off, each admitted file leaves just its CREATE.
    for (const std::string& name : row.reported) expected.insert("CREATE " + (dir.path() / name).string());
    EXPECT_EQ(AsSet(r.seen), expected);
  }
}

// A missing folder is no script exception: the job ends on the spot.
TEST(FsWatcher, WatchingAMissingFolderEndsTheJobUncatchably) {
  TempDir dir;
  auto r = RunScriptJob(At(R"(
    const w = new FsWatcher();
    try { w.WatchDir('@/missing', true); } catch (e) { seen('caught'); } finally { seen('finally'); }
    seen('after');
  )",
                           dir.path()));
  EXPECT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ended);
  EXPECT_EQ(r.outcome.text, "runtime error: (FsWatcher.WatchDir) cannot watch non-existent path [" +
                                (dir.path() / "missing").string() + "]");
  // Empty means that neither the catch block, the finally block nor the line after them ran.
  EXPECT_TRUE(r.seen.empty());
}

TEST(FsWatcher, RecursionCoversTheFoldersThatExistedAtWatchDir) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive);
    TempDir dir;
    // deep.txt goes two levels down, so watching only the direct subfolders would not be enough.
    fs::create_directories(dir.path() / "a/b");
    auto r = RunScriptJob(At(R"(
      const w = new FsWatcher();
      w.NotifyWrite = false;
      w.NotifyChmod = false;
      seen(String(w.WatchDir('@', )" +
                                 std::string(recursive ? "true" : "false") +
                                 R"()));
      MakeDir('@/late');
      w.Start();
      for (const f of ['@/top.txt', '@/a/b/deep.txt', '@/late/new.txt']) WriteTextToFile(f, 'x');
    )" + kReport,
                             dir.path()));
    ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    std::set<std::string> expected = {"true", "CREATE " + (dir.path() / "top.txt").string()};
    if (recursive) expected.insert("CREATE " + (dir.path() / "a/b/deep.txt").string());
    // The exact comparison also rules out the folder late, made before Start, and the file in it,
    // since late did not exist at WatchDir. WatchDir returns true in both modes, which is the
    // "true" entry.
    EXPECT_EQ(AsSet(r.seen), expected);
  }
}

// The script does not call Events until Run has returned, so the reader thread has to empty the
// kernel's queue meanwhile. The shell's ":" with a redirection creates each file without starting
// a process, which keeps the burst fast.
TEST(FsWatcher, NoFileOfABurstFromAnotherProcessIsMissing) {
  TempDir dir;
  fs::create_directory(dir.path() / "burst");
  auto r = RunScriptJob(At(R"(
    const w = new FsWatcher();
    w.WatchDir('@/burst', false);
    w.Start();
    seen(String(Run('sh -c "i=0; while [ $i -lt 10000 ]; do : > @/burst/f$i; i=$((i+1)); done"')));
    const names = new Set();
    const until = Date.now() + 30000;
    while (names.size < 10000 && Date.now() < until) {
      for (const e of w.Events()) if (e.Event === 'CREATE') names.add(e.Object);
      Sleep(100);
    }
    seen('created ' + names.size);
  )",
                           dir.path()));
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  // Names are gathered in a Set, so 10000 means that many different files, not merely that many
  // events.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"true", "created 10000"}));
  EXPECT_EQ(r.last_error, "null") << "no overflow";
  // At least, not exactly: kinds other than CREATE are not switched off here and count too.
  EXPECT_GE(r.record.FSWatcherEvents, 10000);
}

// The pending set holds at most the bound of changes; what comes beyond is dropped and
// counted, and the next Events says so in LastError (here with a bound of 5 instead of
// the scripts' 100,000, which the README states).
TEST(FsWatcher, ChangesBeyondThePendingBoundAreDroppedAndReported) {
  TempDir dir;
  testing::TestJob job;
  std::unique_ptr<FsWatcher> watcher = FsWatcher::Open(job, 5);
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->WatchDir(dir.path().string(), false), FsWatcher::Added::Yes);
  WatchSettings creations_only;
  // Leaves one change per new file, so the 8 files below are 8 changes: 5 fit the bound and 3 are
  // dropped.
  creations_only.NotifyWrite = creations_only.NotifyChmod = false;
  watcher->Start(creations_only);
  for (int i = 0; i < 8; ++i) dir.Write("f" + std::to_string(i), "");
  // The reader works on its own thread; without the pause Events could run before it has seen all
  // files.
  std::this_thread::sleep_for(600ms);
  std::vector<Notification> first = watcher->Events(job, 0);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(job.last_error, "FsWatcher: 3 changes dropped, more than 5 were pending");
  // Counts the changes handed over, not the dropped ones.
  EXPECT_EQ(job.Record().FSWatcherEvents, 5);

  // Room again after Events: new changes are kept, and no old loss is reported twice.
  job.last_error.clear();
  dir.Write("g", "");
  std::this_thread::sleep_for(600ms);
  std::vector<Notification> second = watcher->Events(job, 0);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Object, (dir.path() / "g").string());
  EXPECT_EQ(job.last_error, "");
  // Ties the number in the README to the constant, as the test itself runs with a smaller bound.
  EXPECT_EQ(kMaxPendingChanges, 100'000u);
}

// A lost inotify queue is told to the script. The kernel sends IN_Q_OVERFLOW only when
// its queue (fs.inotify.max_queued_events, system-wide) fills faster than the reader
// empties it, which a test cannot force without changing that setting for every process
// here; so the reader is fed the kernel's overflow record through a pipe instead.
TEST(FsWatcher, AnInotifyQueueOverflowIsReportedThroughLastError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  testing::TestJob job;
  // The read end belongs to the watcher from here on, so the test closes only the write end.
  std::unique_ptr<FsWatcher> watcher = FsWatcher::OverDescriptor(fds[0]);
  ASSERT_TRUE(watcher);
  watcher->Start(WatchSettings{});
  inotify_event overflow{};
  // An overflow record belongs to no watch, hence -1. It carries no name, so its length field
  // stays 0 and the bare struct is the complete record.
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  // A write this small enters a pipe in one piece, so the reader never meets half a record.
  ASSERT_EQ(write(fds[1], &overflow, sizeof overflow), static_cast<ssize_t>(sizeof overflow));
  auto until = std::chrono::steady_clock::now() + 5s;
  // The reader takes the record at some later moment, and the message appears only through a call
  // of Events, so the test polls for up to 5 s.
  while (job.last_error.empty() && std::chrono::steady_clock::now() < until) {
    // The overflow is not itself a change, so no entry may come with it.
    EXPECT_TRUE(watcher->Events(job, 0).empty());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(job.last_error, "FsWatcher: the inotify queue overflowed, changes were lost");
  job.last_error.clear();
  watcher->Events(job, 0);
  EXPECT_EQ(job.last_error, "") << "reported once";
  // The watcher goes first; closing the write end earlier would give its reader an end of file
  // while it still runs.
  watcher.reset();
  close(fds[1]);
}

// /proc/self/task has one entry per thread of the process; the default-made iterator is the end of
// the range.
std::size_t Threads() { return std::distance(fs::directory_iterator("/proc/self/task"), {}); }

// Finds reader threads by the name the kernel keeps for each thread. A thread that ends between
// the listing and the read gives no line and is not counted.
std::size_t Readers() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kReaderThreadName) ++n;
  }
  return n;
}

std::size_t InotifyDescriptors() {
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The link of an inotify descriptor reads anon_inode:inotify. The error code form gives an
    // empty path for a descriptor closed meanwhile, where the other form would throw.
    if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// However the script ends, the reader thread and the inotify descriptor must be gone once the
// job's thread has been joined.
TEST(FsWatcher, TheReaderAndTheWatchEndWithTheJob) {
  struct Row {
    const char* name;
    const char* ending;  // script code after Start
    bool halt;
    script::ScriptOutcome::Kind kind;
  };
  const std::vector<Row> rows = {
      {"normal end", "", false, script::ScriptOutcome::Kind::Ok},
      {"crash", "throw new Error('boom');", false, script::ScriptOutcome::Kind::Exception},
      {"halt while the reader waits", "for (;;) w.Events();", true, script::ScriptOutcome::Kind::Halted},
  };
  // The process's one ticker thread starts with its first job and stays: not the job's.
  (void)Ticker::Shared();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Taken before the job's thread starts, so the later comparison shows only what the job left
    // behind.
    std::size_t threads = Threads(), watches = InotifyDescriptors();
    ProcessState process;
    testing::RecordingLog log;
    auto halt = std::make_shared<script::HaltSwitch>();
    script::ScriptOutcome outcome;
    std::atomic<bool> started{false};
    std::thread job([&] {
      // The interpreter lives inside the thread function, so it is destroyed before the thread
      // ends and the join below also waits for its cleanup.
      script::Interpreter in({.job_id = "TESTJOB"}, process, log, halt);
      in.Prepare([&](script::Binder& bind) {
        InstallLibrary(bind);
        // Called by the script right after Start, so the test knows that the watcher is running.
        // The flag is atomic because two threads use it.
        bind.Function("started", [&] { started = true; });
      });
      outcome =
          in.Run("test.js",
                 At("const w = new FsWatcher(); w.WatchDir('@', true); w.Start(); started();", dir.path()) +
                     row.ending);
    });
    // Only the endless script surely still runs at this point; the other two may already be over,
    // so their live state is not checked.
    if (row.halt) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(started);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(Readers(), 1u);
      // One more than before, although the watch is recursive: the folders share a descriptor.
      EXPECT_EQ(InotifyDescriptors(), watches + 1);
      halt->Request();
    }
    job.join();
    EXPECT_EQ(outcome.kind, row.kind) << outcome.text;
    EXPECT_EQ(Readers(), 0u);
    // Readers finds threads by name only; the total also catches a thread of the job under another
    // name.
    EXPECT_EQ(Threads(), threads) << "a thread of the job remains";
    EXPECT_EQ(InotifyDescriptors(), watches) << "the inotify descriptor remains";
  }
}

// When inotify cannot be opened, the constructor gives null instead of throwing, and the cause
// goes to the log.
TEST(FsWatcher, AWatchThatCannotBeOpenedGivesNoWatcherAndADebugRecord) {
  ProcessState process;
  testing::RecordingLog log;
  std::string result;
  std::thread job([&] {
    script::Interpreter in({.job_id = "TESTJOB"}, process, log);
    in.Prepare([&](script::Binder& bind) {
      InstallLibrary(bind);
      bind.Function("seen", [&](const std::string& s) { result = s; });
      // Leaves this process no free descriptor until the script has tried.
      bind.Function("noDescriptors", [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // dup returns the lowest free number, and a limit of that number forbids it and all above.
        // With 0 to 9 open it gives 10, and a limit of 10 allows 0 to 9 only, so the next open
        // fails.
        int lowest_free = dup(0);
        close(lowest_free);
        rlimit none = limit;
        // Only the soft limit is lowered. The hard limit stays, so restore can raise the soft one
        // again without privileges.
        none.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &none);
        // Handed to the script as a number, which passes it back to restore.
        return static_cast<double>(limit.rlim_cur);
      });
      bind.Function("restore", [](double soft) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(soft);
        setrlimit(RLIMIT_NOFILE, &limit);
      });
    });
    // restore comes straight after the attempt, since the limit holds for the whole process, not
    // just for this thread.
    auto outcome = in.Run(
        "test.js", "const s = noDescriptors(); const w = new FsWatcher(); restore(s); seen(String(w));");
    EXPECT_EQ(outcome.kind, script::ScriptOutcome::Kind::Ok) << outcome.text;
  });
  // result and the log are read only after the join, when the job's thread can no longer write to
  // them.
  job.join();
  EXPECT_EQ(result, "null");
  auto records = log.records();
  // Exactly one record: the failure is logged once, and nothing else in the run writes to the log.
  ASSERT_EQ(records.size(), 1u);
  // The message is the system's text for EMFILE, which proves that the lowered limit caused the
  // failure and not some other error.
  EXPECT_EQ(
      records[0].dump(),
      R"({"jobID":"TESTJOB","method":"REGISTER-FSWATCHER","status":500,"message":"Too many open files"})");
}

}  // namespace
}  // namespace ombrix::library

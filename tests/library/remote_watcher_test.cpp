// RemoteWatcher and ComputeDiffForNotif. The watcher runs in real script jobs over two
// members of the remote client contract: the local-folder member and SftpClient on the
// OpenSSH peer (skipped when it is not running, unless OMBRIX_PEERS=1). The test changes
// the watched folder on disk between the script's polls. The delay and the pending bound
// are also checked with a clock of the test's own, so that no test waits for real minutes.
#include "library/remote_watcher.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/dir_diff.h"
#include "local_folder_member.h"
#include "remote/client_bindings.h"
#include "remote/remote.h"
#include "remote/test_job.h"
#include "sftp/sftp_test_support.h"
#include "support/script_job.h"
#include "support/temp_dir.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using library::ComputeDiffForNotif;
using library::Notification;
using library::RemoteWatcher;
using library::RemoteWatchSettings;

// ---- ComputeDiffForNotif ---------------------------------------------------------------

std::vector<std::string> Texts(const std::vector<Notification>& changes) {
  std::vector<std::string> out;
  for (const Notification& n : changes) out.push_back(n.Event + " " + n.Object);
  return out;
}

TEST(ComputeDiffForNotif, ComparesListingsByName) {
  const DirList a{"/d/a", "FILE", 10, 1000}, b{"/d/b", "FILE", 20, 2000}, c{"/d/c", "FILE", 30, 3000};
  auto with = [](DirList e, auto change) {
    change(e);
    return e;
  };
  struct Row {
    const char* name;
    std::vector<DirList> current, previous;
    std::vector<std::string> changes;
  };
  const std::vector<Row> rows = {
      {"both empty", {}, {}, {}},
      {"unchanged", {a, b}, {b, a}, {}},
      {"everything new", {a, b}, {}, {"CREATE /d/a", "CREATE /d/b"}},
      {"everything gone", {}, {a, b}, {"REMOVE /d/a", "REMOVE /d/b"}},
      {"removals first, then the current order", {c, a}, {b, a}, {"REMOVE /d/b", "CREATE /d/c"}},
      {"a new time alone", {with(a, [](DirList& e) { e.TimeStamp += 1; })}, {a}, {"MODIFY /d/a"}},
      {"a new size alone", {with(a, [](DirList& e) { e.Size = 11; })}, {a}, {"MODIFY /d/a"}},
      {"a new type alone", {with(a, [](DirList& e) { e.Type = "DIR"; })}, {a}, {"MODIFY /d/a"}},
      {"names are case-sensitive",
       {with(a, [](DirList& e) { e.Name = "/d/A"; })},
       {a},
       {"REMOVE /d/a", "CREATE /d/A"}},
      {"the last occurrence in the current listing stands",
       {with(a, [](DirList& e) { e.Size = 99; }), a},
       {a},
       {}},
      {"the last occurrence in the previous listing stands",
       {a},
       {a, with(a, [](DirList& e) { e.Size = 99; })},
       {"MODIFY /d/a"}},
      {"a name listed twice is one change", {b, a, a}, {}, {"CREATE /d/b", "CREATE /d/a"}},
      {"a name listed twice before is one removal", {}, {a, b, a}, {"REMOVE /d/b", "REMOVE /d/a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Notification> changes = ComputeDiffForNotif(row.current, row.previous, 1234);
    EXPECT_EQ(Texts(changes), row.changes);
    for (const Notification& n : changes) EXPECT_EQ(n.TimeStamp, 1234);
  }
}

TEST(ComputeDiffForNotif, ScriptsCallItWithListingsOfTheirOwn) {
  auto r = RunScriptJob(R"(
    const before = Date.now();
    const d = ComputeDiffForNotif([{Name: '/x', Type: 'FILE', Size: 2, TimeStamp: 5}, {Name: '/n'}],
                                  [{Name: '/x', Type: 'FILE', Size: 1, TimeStamp: 5}, {Name: '/gone'}]);
    for (const e of d) seen(e.Event + ' ' + e.Object + ' ' + (e.TimeStamp >= before && e.TimeStamp <= Date.now()));
    seen(String(ComputeDiffForNotif('no', 3).length));
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  EXPECT_EQ(r.seen, (std::vector<std::string>{"REMOVE /gone true", "MODIFY /x true", "CREATE /n true", "0"}));
}

// ---- members -------------------------------------------------------------------------

void InstallClients(script::Binder& bind) {
  remote::InstallRemoteClients(bind);
  auto cls = bind.Class<LocalFolderClient>(
      "FolderClient", [](script::JobContext& job) { return std::make_unique<LocalFolderClient>(job); });
  remote::BindRemoteClient(cls).Field("Root", &LocalFolderClient::Root);
}

// The watched folder `W` on a member: where it is on disk, how the client names it, and
// the script lines that make the connected client `c`.
class Member {
 public:
  virtual ~Member() = default;
  virtual bool Available() = 0;
  const fs::path& disk() const { return disk_; }
  const std::string& remote() const { return remote_; }
  virtual std::string ConnectLines() const = 0;

 protected:
  fs::path disk_;
  std::string remote_;
};

class LocalFolder final : public Member {
 public:
  LocalFolder() {
    disk_ = root_.path() / "w";
    fs::create_directory(disk_);
    remote_ = "/w";
  }
  bool Available() override { return true; }
  std::string ConnectLines() const override {
    return "const c = new FolderClient(); c.Root = " + Json(root_.path().string()).dump() + "; c.Connect();";
  }

 private:
  TempDir root_;
};

class Sftp final : public Member {
 public:
  bool Available() override {
    if (!peer_.running) return false;
    scratch_ = std::make_unique<RemoteScratch>(peer_);
    disk_ = scratch_->MakeFolder("w");
    remote_ = disk_.string();
    return true;
  }
  std::string ConnectLines() const override {
    return "const c = new SftpClient(); c.Host = " + Json(peer_.address).dump() +
           "; c.User = " + Json(peer_.password_user).dump() + "; c.Pass = " + Json(peer_.password).dump() +
           "; c.HostKeySHA256 = " + Json(PeerHostKey(peer_).fingerprints.sha256).dump() +
           "; if (!c.Connect()) seen('no connection: ' + LastError);";
  }
  SshdPeer peer_ = FindSshdPeer();

 private:
  std::unique_ptr<RemoteScratch> scratch_;
};

// Script helpers that change the watched folder on disk (names relative to it) and
// `report`, which lists changes as "EVENT name" sorted, names relative to `W`.
std::string Helpers(const Member& m) {
  return "const W = " + Json(m.remote()).dump() + R"(;
    function rel(p) { return p.indexOf(W + '/') === 0 ? p.substring(W.length + 1) : p; }
    function report(list) { return list.map(e => e.Event + ' ' + rel(e.Object)).sort().join(', '); }
  )";
}

void InstallDiskHelpers(script::Binder& bind, const fs::path& disk) {
  bind.Function("put", [disk](const std::string& name, const std::string& text) {
    fs::create_directories((disk / name).parent_path());
    std::ofstream(disk / name, std::ios::binary | std::ios::trunc) << text;
  });
  bind.Function("setTime", [disk](const std::string& name, double ms) {
    auto seconds = static_cast<std::time_t>(ms / 1000);
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    return utimes((disk / name).c_str(), times) == 0;
  });
  bind.Function("drop", [disk](const std::string& name) { return fs::remove(disk / name); });
  bind.Function("hideFolder", [disk] { fs::rename(disk, disk.string() + ".away"); });
  bind.Function("restoreFolder", [disk] { fs::rename(disk.string() + ".away", disk); });
}

class RemoteWatcherTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "sftp") {
      auto sftp = std::make_unique<Sftp>();
      if (!sftp->Available()) {
        if (PeersRequired()) FAIL() << "the OpenSSH peer is not running";
        GTEST_SKIP() << "the OpenSSH peer is not running";
      }
      member_ = std::move(sftp);
    } else {
      member_ = std::make_unique<LocalFolder>();
    }
  }

  // Runs `body` after the client `c` is connected and the helpers are defined.
  ScriptJobResult Run(const std::string& body) {
    const fs::path disk = member_->disk();
    auto r = RunScriptJob(member_->ConnectLines() + Helpers(*member_) + body, "TESTJOB", {},
                          [&](script::Binder& bind) {
                            InstallClients(bind);
                            InstallDiskHelpers(bind, disk);
                          });
    EXPECT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
    return r;
  }

  std::unique_ptr<Member> member_;
};

INSTANTIATE_TEST_SUITE_P(Members, RemoteWatcherTest, ::testing::Values("folder", "sftp"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST_P(RemoteWatcherTest, CreationsTimeOnlyChangesAndRemovalsAreReportedAndCounted) {
  auto r = Run(R"(
    put('a.txt', '1'); put('b.txt', '22'); setTime('b.txt', 1500000000000);
    const w = new RemoteWatcher(c);
    seen(String(w.WatchDir(W, false)));
    seen(String(w.Start()));
    seen('quiet: ' + report(w.Events()));
    put('c.txt', '3');
    seen(report(w.Events()));
    setTime('a.txt', 1600000000000);
    seen(report(w.Events()));
    put('b.txt', '99'); setTime('b.txt', 1500000000000);
    seen('same size and time: ' + report(w.Events()));
    drop('c.txt');
    seen(report(w.Events()));
  )");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"true", "true", "quiet: ", "CREATE c.txt", "MODIFY a.txt",
                                              "same size and time: ", "REMOVE c.txt"}));
  EXPECT_EQ(r.record.RemoteWatcherEvents, 3);
  EXPECT_EQ(r.last_error, "null");
}

TEST_P(RemoteWatcherTest, WithoutStartTheFirstPollReportsEveryFileAsCreated) {
  auto r = Run(R"(
    put('a.txt', '1'); put('sub/b.txt', '2');
    const w = new RemoteWatcher(c);
    w.WatchDir(W, false);
    w.WatchDir(W, true);  // again: the flag is replaced
    seen(report(w.Events()));
    seen('then: ' + report(w.Events()));
  )");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"CREATE a.txt, CREATE sub/b.txt", "then: "}));
  EXPECT_EQ(r.record.RemoteWatcherEvents, 2);
}

TEST_P(RemoteWatcherTest, NotifyFlagsAreReadAtEachPoll) {
  struct Row {
    const char* flags;
    const char* reported;
  };
  const std::vector<Row> rows = {
      {"", "CREATE n.txt, MODIFY b.txt, REMOVE a.txt"},
      {"w.NotifyRemove = false;", "CREATE n.txt, MODIFY b.txt"},
      {"w.NotifyCreate = 0;", "MODIFY b.txt, REMOVE a.txt"},
      {"w.NotifyModify = '';", "CREATE n.txt, REMOVE a.txt"},
      {"w.NotifyCreate = w.NotifyModify = w.NotifyRemove = null;", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    SetUp();
    if (IsSkipped()) return;
    auto r = Run(std::string(R"(
      put('a.txt', '1'); put('b.txt', '2');
      const w = new RemoteWatcher(c);
      w.WatchDir(W, false);
      w.Start();
      put('n.txt', '3'); drop('a.txt'); setTime('b.txt', 1600000000000);
    )") + row.flags +
                 R"(
      const got = w.Events();
      seen(report(got));
      w.NotifyCreate = w.NotifyModify = w.NotifyRemove = true;
      seen('later: ' + report(w.Events()));
      seen('count ' + got.length);
    )");
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[0], row.reported);
    EXPECT_EQ(r.seen[1], "later: ") << "a change left out is not kept for later";
    EXPECT_EQ(r.record.RemoteWatcherEvents, std::stoll(r.seen[2].substr(6)));
  }
}

TEST_P(RemoteWatcherTest, InclusionAndExclusionPatternsChooseTheWatchedFiles) {
  struct Row {
    const char* filters;
    const char* reported;
  };
  const std::vector<Row> rows = {
      {"w.InclusionFilter = ['*.csv']; w.ExclusionFilter = ['tmp*'];", "CREATE a.csv"},
      {"w.InclusionFilter = ['*.csv', 'a*']; w.ExclusionFilter = ['tmp*'];", "CREATE a.csv, CREATE a.txt"},
      {"w.InclusionFilter = '*.csv';", "CREATE a.csv, CREATE a.txt, CREATE tmp1.csv"},
      {"w.InclusionFilter = ['*.csv', 7]; w.ExclusionFilter = ['', '\\\\*'];",
       "CREATE a.csv, CREATE a.txt, CREATE tmp1.csv"},
      {"w.ExclusionFilter = ['?*.[a-z]?[a-z]'];", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filters);
    SetUp();
    if (IsSkipped()) return;
    auto r = Run(std::string(R"(
      const w = new RemoteWatcher(c);
    )") + row.filters +
                 R"(
      w.WatchDir(W, false);
      w.Start();
      put('a.csv', '1'); put('tmp1.csv', '2'); put('a.txt', '3');
      seen(report(w.Events()));
    )");
    EXPECT_EQ(r.seen, std::vector<std::string>{row.reported});
  }
}

TEST_P(RemoteWatcherTest, RecursionFollowsTheFlagOfEachFolder) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive);
    SetUp();
    if (IsSkipped()) return;
    auto r = Run(std::string("const R = ") + (recursive ? "true" : "false") + R"(;
      const w = new RemoteWatcher(c);
      w.WatchDir(W, R);
      w.Start();
      put('top.txt', '1'); put('sub/deep/x.txt', '2');
      seen(report(w.Events()));
    )");
    EXPECT_EQ(r.seen, std::vector<std::string>{recursive ? "CREATE sub/deep/x.txt, CREATE top.txt"
                                                         : "CREATE top.txt"});
  }
}

// The delay in real time with short figures (the clock-driven test below uses the long
// ones): a change comes out at the first poll DelayBySeconds after the poll that found
// it; a file created and removed before it came out is reported only as removed.
TEST_P(RemoteWatcherTest, ChangesWaitForTheDelayAcrossPolls) {
  auto r = Run(R"(
    const w = new RemoteWatcher(c);
    w.DelayBySeconds = 2;
    w.WatchDir(W, false);
    w.Start();
    const polls = [];
    function poll() {
      const start = Date.now(), got = w.Events();
      polls.push({start: start, end: Date.now(), got: got});
      return got;
    }
    put('x.txt', '1');
    seen('at once: ' + report(poll()));
    put('y.txt', '1');
    Sleep(300);
    seen('still: ' + report(poll()));
    drop('y.txt');
    const all = [];
    const until = Date.now() + 10000;
    while (all.length < 2 && Date.now() < until) {
      Sleep(300);
      for (const e of poll()) all.push(e);
    }
    seen(report(all));
    // Each change came out at the first poll at least 2 s after the poll that found it.
    seen(all.map(e => {
      const at = polls.findIndex(p => p.got.includes(e));
      return rel(e.Object) + ' ' + (polls[at].end - e.TimeStamp >= 2000) + ' ' +
             (polls[at - 1].start - e.TimeStamp < 2000);
    }).sort().join(', '));
  )");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"at once: ", "still: ", "CREATE x.txt, REMOVE y.txt",
                                              "x.txt true true, y.txt true true"}));
  EXPECT_EQ(r.record.RemoteWatcherEvents, 2);
}

// A listing that fails is an empty listing: every file seen before is reported removed,
// the client reports the failure as its ListFiles does, and the files come back as
// created once the folder lists again.
TEST_P(RemoteWatcherTest, AFailingListingReportsTheFilesRemovedThenCreatedAgain) {
  auto r = Run(R"(
    put('a.txt', '1'); put('b.txt', '2');
    const w = new RemoteWatcher(c);
    w.WatchDir(W, false);
    w.Start();
    hideFolder();
    seen(report(w.Events()));
    seen(LastError === null ? 'no error' : 'error');
    restoreFolder();
    LastError = null;
    seen(report(w.Events()));
    seen(String(LastError));
  )");
  EXPECT_EQ(r.seen, (std::vector<std::string>{"REMOVE a.txt, REMOVE b.txt", "error",
                                              "CREATE a.txt, CREATE b.txt", "null"}));
  const std::string folder = member_->remote();
  const std::vector<std::string>& tail = r.record.LogTail;
  EXPECT_NE(std::find(tail.begin(), tail.end(), "ERROR: Could not acquire list of [" + folder + "/*]"),
            tail.end());
  std::vector<int> statuses;
  for (const OrderedJson& record : r.log) {
    if (record.value("method", "") == "LISTFILES") statuses.push_back(record["status"].get<int>());
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
  EXPECT_EQ(r.record.RemoteWatcherEvents, 4);
}

TEST(RemoteWatcher, AnArgumentThatIsNoRemoteFileClientGivesNoWatcher) {
  auto r = RunScriptJob(R"(
    for (const arg of [undefined, {}, 'c', new FsWatcher()]) {
      LastError = null;
      seen(String(new RemoteWatcher(arg)) + ' ' + LastError);
    }
  )");
  ASSERT_EQ(r.outcome.kind, script::ScriptOutcome::Kind::Ok) << r.outcome.text;
  const std::string refused =
      "null RemoteWatcher: the argument is not a remote file client (SftpClient, FtpsClient, S3Client, "
      "AzureClient, GCSClient)";
  EXPECT_EQ(r.seen, std::vector<std::string>(4, refused));
}

// ---- with the test's clock -------------------------------------------------------------

class ClockedWatcher : public ::testing::Test {
 protected:
  ClockedWatcher() {
    client_.Root = dir_.path().string();
    client_.Connect(job_);
  }
  std::unique_ptr<RemoteWatcher> Watcher(std::size_t max_pending = library::kMaxPendingChanges) {
    auto w = std::make_unique<RemoteWatcher>(
        client_, [this] { return now_; }, max_pending);
    w->WatchDir("/", false);
    return w;
  }

  TempDir dir_;
  TestJob job_;
  LocalFolderClient client_{job_};
  std::int64_t now_ = 1'000'000;
};

// DelayBySeconds 30, a poll every 10 seconds: a file found at one poll comes out at the
// first poll 30 seconds later, and a path that changes again starts its wait afresh.
TEST_F(ClockedWatcher, AChangeComesOutAtTheFirstPollAfterTheDelay) {
  auto w = Watcher();
  RemoteWatchSettings settings;
  settings.DelayBySeconds = 30;
  w->Start(job_, settings);
  dir_.Write("a.txt", "1");
  std::vector<std::string> polls;
  for (int i = 1; i <= 6; ++i) {
    now_ += 10'000;
    if (i == 2) dir_.Write("b.txt", "1");
    if (i == 3) fs::remove(dir_.path() / "b.txt");  // b's change restarts its wait
    std::vector<std::string> got = Texts(w->Events(job_, settings));
    std::sort(got.begin(), got.end());
    std::string line;
    for (const std::string& g : got) line += g + ";";
    polls.push_back(line);
  }
  EXPECT_EQ(polls, (std::vector<std::string>{"", "", "", "CREATE /a.txt;", "", "REMOVE /b.txt;"}));
  EXPECT_EQ(job_.Record().RemoteWatcherEvents, 2);
}

// At most `max_pending` changes wait (here 3; scripts get kMaxPendingChanges): changes of
// further paths are dropped and LastError says how many. Changes that go out at once
// (no delay) never wait, and a waiting path's new change takes its place.
TEST_F(ClockedWatcher, ChangesBeyondThePendingBoundAreDroppedAndReported) {
  auto w = Watcher(3);
  RemoteWatchSettings delayed;
  delayed.DelayBySeconds = 5;
  w->Start(job_, delayed);
  for (int i = 0; i < 5; ++i) dir_.Write("f" + std::to_string(i), "1");
  EXPECT_TRUE(w->Events(job_, delayed).empty());
  EXPECT_EQ(w->pending(), 3u);
  EXPECT_EQ(job_.last_error, "RemoteWatcher: 2 changes dropped, more than 3 were pending");

  // All five change again: the three that wait are replaced, the other two dropped again.
  for (int i = 0; i < 5; ++i) dir_.Write("f" + std::to_string(i), "22");
  EXPECT_TRUE(w->Events(job_, delayed).empty());
  EXPECT_EQ(w->pending(), 3u);
  EXPECT_EQ(job_.last_error, "RemoteWatcher: 2 changes dropped, more than 3 were pending");
  job_.last_error.clear();

  now_ += 5'000;
  EXPECT_EQ(w->Events(job_, delayed).size(), 3u);
  for (int i = 5; i < 10; ++i) dir_.Write("f" + std::to_string(i), "1");
  EXPECT_EQ(w->Events(job_, RemoteWatchSettings{}).size(), 5u) << "without a delay nothing waits";
  EXPECT_EQ(job_.last_error, "");
  EXPECT_EQ(w->pending(), 0u);
}

}  // namespace
}  // namespace ombrix::testing

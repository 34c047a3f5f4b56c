// Conformance cases of the contract operations: listings, folder and file operations,
// Stat, and the states before Connect and after Close.
#include <algorithm>
#include <functional>

#include "conformance.h"
#include "remote/client_options.h"

namespace ombrix::testing {
namespace {

using remote::kListAll;
using remote::kListDirsOnly;
using remote::kListFilesOnly;

std::vector<std::string> Names(const std::vector<DirList>& list) {
  std::vector<std::string> names;
  for (const DirList& entry : list) names.push_back(entry.Name);
  return names;
}

// Keeps the record's own order, so comparing the result with a list checks the sequence of the
// fields as well as their presence.
std::vector<std::string> Keys(const OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// Listing traffic: every entry the server gave, kept or not.
std::int64_t ListingBytes(const std::vector<std::string>& names, std::int64_t per_entry) {
  // For a.txt, bb.csv and sub the names add up to 5 + 6 + 3 = 14, plus three times per_entry.
  std::int64_t total = 0;
  for (const std::string& name : names) total += static_cast<std::int64_t>(name.size()) + per_entry;
  return total;
}

TEST_P(RemoteConformance, ListDirFiltersByTypeButCountsEveryEntry) {
  PutRemote("list/a.txt", "aa");
  PutRemote("list/bb.csv", "bbbb");
  PutRemote("list/sub/inner.txt", "x");
  const std::string folder = Remote("list");
  // Computed once from all three entries, because the type filter must change what is returned but
  // not what is counted as received.
  const std::int64_t bytes_down = ListingBytes({"a.txt", "bb.csv", "sub"}, caps().list_entry_bytes);
  struct Case {
    std::int64_t type;
    std::vector<std::string> expected;
  };
  // The last case uses a type that is none of the named ones: it selects nothing, yet the listing
  // still succeeds and reports the full traffic.
  const Case cases[] = {
      {kListAll, {folder + "/a.txt", folder + "/bb.csv", folder + "/sub"}},
      {kListFilesOnly, {folder + "/a.txt", folder + "/bb.csv"}},
      {kListDirsOnly, {folder + "/sub"}},
      {7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The cases share one job, so its counters are compared as differences across a single call.
    JobInfoObj before = job_.Record();
    std::vector<std::string> names = Names(client_->ListDir(job_, folder, c.type));
    // Servers may list in any order, so names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
    OrderedJson record = job_.Records("LISTDIR").back();
    EXPECT_EQ(Keys(record), (std::vector<std::string>{"jobID", "method", "params", "status", "bytes_up",
                                                      "bytes_down", "latency", "latency_human", "message"}));
    EXPECT_EQ(record["jobID"], "TESTJOB");
    EXPECT_EQ(record["params"], folder);
    EXPECT_EQ(record["status"], 200);
    // The figure depends only on the folder's path: a 7-character path such as /t/list gives 12,
    // whatever the filter.
    EXPECT_EQ(record["bytes_up"], static_cast<std::int64_t>(folder.size()) + 5);
    EXPECT_EQ(record["bytes_down"], bytes_down);
    EXPECT_EQ(record["message"], "Received directory list [" + std::to_string(c.expected.size()) + " items]");
    JobInfoObj after = job_.Record();
    EXPECT_EQ(after.BytesUp - before.BytesUp, static_cast<std::int64_t>(folder.size()) + 5);
    EXPECT_EQ(after.BytesDown - before.BytesDown, bytes_down);
    EXPECT_EQ(job_.Tail().back(), "Received directory list: " + std::to_string(c.expected.size()) + " items");
  }
  // Entries carry type, size and time; files only by name here.
  for (const DirList& entry : client_->ListDir(job_, folder, kListAll)) {
    // No time was given to PutRemote, so only a positive timestamp can be expected; the size is
    // the length of the content "bbbb".
    if (entry.Name == folder + "/bb.csv") {
      EXPECT_EQ(entry.Type, "FILE");
      EXPECT_EQ(entry.Size, 4);
      EXPECT_GT(entry.TimeStamp, 0);
    }
    if (entry.Name == folder + "/sub") {
      EXPECT_EQ(entry.Type, "DIR");
    }
  }
}

TEST_P(RemoteConformance, ListDirRListsEachFolderWithItsOwnRecordDepthFirst) {
  PutRemote("tree/one/f1.txt", "1");
  PutRemote("tree/two/deeper/f2.txt", "22");
  PutRemote("tree/top.txt", "3");
  const std::string folder = Remote("tree");
  std::vector<DirList> listed = client_->ListDirR(job_, folder, kListAll);

  std::vector<std::string> names = Names(listed);
  std::vector<std::string> sorted = names;
  // The full set is checked on a sorted copy, since the order among siblings is left open. The
  // unsorted names are kept for the depth-first check below.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{folder + "/one", folder + "/one/f1.txt", folder + "/top.txt",
                                              folder + "/two", folder + "/two/deeper",
                                              folder + "/two/deeper/f2.txt"}));
  // Depth first: everything below a folder follows it directly.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (listed[i].Type != "DIR") continue;
    // Moves j past the entries directly after folder i that lie beneath it; no later entry may
    // then belong to that folder. For one, one/f1.txt, top.txt the scan from index 0 stops at 2.
    // The added slash keeps a sibling that merely starts with the same letters from counting as a
    // child.
    std::size_t j = i + 1;
    while (j < names.size() && names[j].rfind(names[i] + "/", 0) == 0) ++j;
    for (std::size_t k = j; k < names.size(); ++k)
      EXPECT_NE(names[k].rfind(names[i] + "/", 0), 0u) << names[k];
  }
  std::vector<std::string> params;
  // One record is expected for each folder visited, the starting folder included, so three
  // subfolders give four records. They are sorted because the visiting order of siblings is open.
  for (const OrderedJson& r : job_.Records("LISTDIRR")) params.push_back(r["params"]);
  std::sort(params.begin(), params.end());
  EXPECT_EQ(params,
            (std::vector<std::string>{folder, folder + "/one", folder + "/two", folder + "/two/deeper"}));
  std::vector<std::string> requests;
  for (const std::string& line : job_.Tail()) {
    // Matches only at the start of the line, which leaves out summaries and other messages that
    // mention a directory.
    if (line.rfind("DIR ", 0) == 0) requests.push_back(line);
  }
  EXPECT_EQ(requests.size(), 4u);
  // The starting folder's request must come first and carry the recursive mark; for the others
  // only their number is checked.
  EXPECT_EQ(requests.front(), "DIR " + folder + " [RECURSIVE]");
}

TEST_P(RemoteConformance, ListFilesMatchesBareNamesCaseSensitively) {
  PutRemote("masks/report.csv", "r");
  // Differs from the file above only in case, so the case needs a server that keeps both names
  // apart.
  PutRemote("masks/REPORT.CSV", "R");
  PutRemote("masks/notes.txt", "n");
  PutRemote("masks/sub/deep.csv", "d");
  const std::string folder = Remote("masks");
  // The mask applies to bare names within this one folder: the upper-case name does not match, and
  // sub/deep.csv is out of reach without recursion.
  EXPECT_EQ(Names(client_->ListFiles(job_, folder, "*.csv")),
            std::vector<std::string>{folder + "/report.csv"});
  OrderedJson record = job_.Records("LISTFILES").back();
  EXPECT_EQ(record["params"], folder);
  EXPECT_EQ(record["message"], "Received directory list [1 items]");
  // All four entries count, though just one matched: the names give 10 + 10 + 9 + 3 = 32 bytes,
  // plus four times the per-entry figure.
  EXPECT_EQ(record["bytes_down"],
            ListingBytes({"report.csv", "REPORT.CSV", "notes.txt", "sub"}, caps().list_entry_bytes));
  std::vector<std::string> tail = job_.Tail();
  EXPECT_NE(std::find(tail.begin(), tail.end(), "LISTFILES " + folder + "/*.csv"), tail.end());
  EXPECT_EQ(tail.back(), "Received file list: 1 items");

  std::vector<std::string> deep = Names(client_->ListFilesR(job_, folder, "*.csv"));
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::string>{folder + "/report.csv", folder + "/sub/deep.csv"}));
  // One record for masks and one for masks/sub.
  EXPECT_EQ(job_.Records("LISTFILESR").size(), 2u);
  // A malformed mask matches nothing instead of throwing or falling back to every file.
  EXPECT_TRUE(client_->ListFiles(job_, folder, "[unclosed").empty());
}

TEST_P(RemoteConformance, ListingOfMissingFolderFailsWithoutCounters) {
  if (!caps().real_folders) GTEST_SKIP() << "emulated folders list empty instead of failing";
  const std::string folder = Remote("missing");
  JobInfoObj before = job_.Record();
  using Listing = std::function<std::vector<DirList>()>;
  const std::pair<const char*, Listing> listings[] = {
      {"LISTDIR", [&] { return client_->ListDir(job_, folder, kListAll); }},
      {"LISTDIRR", [&] { return client_->ListDirR(job_, folder, kListAll); }},
      {"LISTFILES", [&] { return client_->ListFiles(job_, folder, "*"); }},
      {"LISTFILESR", [&] { return client_->ListFilesR(job_, folder, "*"); }},
  };
  for (const auto& [method, list] : listings) {
    SCOPED_TRACE(method);
    // Cleared before each call so that the error found afterwards must come from this listing and
    // not from the one before.
    job_.last_error.clear();
    EXPECT_TRUE(list().empty());
    EXPECT_FALSE(job_.last_error.empty());
    OrderedJson record = job_.Records(method).back();
    EXPECT_EQ(record["status"], 404);
    EXPECT_EQ(record["message"], job_.last_error);
    // Only the start of the line is fixed, because the reason that follows depends on the member.
    EXPECT_EQ(job_.Tail().back().rfind("ERROR: Could not acquire list of [" + folder, 0), 0u);
  }
  // Compared after all four calls: a failed listing leaves a record but adds nothing to the job's
  // totals.
  EXPECT_EQ(job_.Record().BytesUp, before.BytesUp);
  EXPECT_EQ(job_.Record().BytesDown, before.BytesDown);
}

TEST_P(RemoteConformance, FolderAndFileOperationsReportTheirOutcome) {
  PutRemote("ops/file.txt", "content");
  PutRemote("ops/full/keep.txt", "k");
  const std::string made = Remote("ops/new/deeper");
  const std::string file = Remote("ops/file.txt"), moved = Remote("ops/moved.txt");
  const std::string missing = Remote("ops/nothing.txt");
  const std::string folder = Remote("ops/new"), renamed = Remote("ops/renamed");
  struct Case {
    const char* what;
    std::function<bool()> run;
    const char* method;
    std::string params;
    std::string request;  // the path whose length the request's byte figure counts
    std::string message;  // success message, or "" for a failure
    std::string line;     // last console line without its prefix
  };
  // The cases build on one another and must keep this order. Creating ops/new/deeper also creates
  // ops/new, which remains after deeper is removed and is then renamed; the file is renamed before
  // it is deleted under its new name. Making a folder that already exists counts as success.
  const Case cases[] = {
      {"make nested folder", [&] { return client_->MakeDir(job_, made); }, "MAKEDIR", made, made,
       "Directory created [" + made + "]", "Directory created: " + made},
      {"make existing folder", [&] { return client_->MakeDir(job_, made); }, "MAKEDIR", made, made,
       "Directory created [" + made + "]", "Directory created: " + made},
      {"remove empty folder", [&] { return client_->DelDir(job_, made); }, "DELDIR", made, made,
       "Directory removed [" + made + "]", "Directory removed: " + made},
      {"rename file", [&] { return client_->Rename(job_, file, moved); }, "RENAME",
       "[" + file + "] [" + moved + "]", file, "Renamed [" + file + "] to [" + moved + "]",
       "Renamed [" + file + "] to [" + moved + "]"},
      {"rename folder", [&] { return client_->RenDir(job_, folder, renamed); }, "RENAME",
       "[" + folder + "] [" + renamed + "]", folder, "Renamed [" + folder + "] to [" + renamed + "]",
       "Renamed [" + folder + "] to [" + renamed + "]"},
      {"delete file", [&] { return client_->Delete(job_, moved); }, "DELETE", moved, moved, moved,
       "Object deleted [" + moved + "]"},
      {"delete missing file", [&] { return client_->Delete(job_, missing); }, "DELETE", missing, missing, "",
       ""},
      {"remove missing folder", [&] { return client_->DelDir(job_, missing); }, "DELDIR", missing, missing,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder that is only a key prefix can be neither renamed nor missing.
    if (caps().prefix_folders && (std::string_view(c.what) == "rename folder" ||
                                  std::string_view(c.what) == "remove missing folder")) {
      continue;
    }
    job_.last_error.clear();
    JobInfoObj before = job_.Record();
    bool ok = c.run();
    OrderedJson record = job_.Records(c.method).back();
    EXPECT_EQ(record["params"], c.params);
    // A rename counts only its source path, although its params show both paths.
    const auto request = static_cast<std::int64_t>(c.request.size()) + 5;
    EXPECT_EQ(record["bytes_up"], request);
    // An empty message marks a case that must fail; its line field is then unused, as the expected
    // text comes from the job's last error.
    if (!c.message.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(record["status"], 200);
      EXPECT_EQ(record["message"], c.message);
      EXPECT_EQ(job_.Tail().back(), c.line);
      EXPECT_EQ(job_.Record().BytesUp - before.BytesUp, request);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(record["status"], 500);
      EXPECT_FALSE(job_.last_error.empty());
      EXPECT_EQ(record["message"], job_.last_error);
      EXPECT_EQ(job_.Tail().back(), "ERROR: " + job_.last_error);
      // The record above still carries the request's byte figure, but a failed operation must not
      // add it to the job's totals.
      EXPECT_EQ(job_.Record().BytesUp, before.BytesUp);
    }
  }
  // Both names must be gone, the first through the rename and the second through the delete.
  EXPECT_FALSE(RemoteStat("ops/file.txt").has_value());
  EXPECT_FALSE(RemoteStat("ops/moved.txt").has_value());
  if (!caps().prefix_folders) {
    ASSERT_TRUE(RemoteStat("ops/renamed").has_value());
  }
  // Not empty; a prefix folder with one entry is reported removed, its file kept.
  EXPECT_EQ(client_->DelDir(job_, Remote("ops/full")), caps().prefix_folders);
  // The file must survive on either kind of member, whether the removal was refused or reported as
  // done.
  EXPECT_EQ(RemoteContent("ops/full/keep.txt"), "k");
}

TEST_P(RemoteConformance, StatTellsMissingPathsApart) {
  PutRemote("stat/file.bin", "12345", kOlder);
  const std::string file = Remote("stat/file.bin");
  JobInfoObj before = job_.Record();
  remote::StatObj found = client_->Stat(job_, file);
  // Valid and Exists answer different questions; the missing path below is Valid without Exists,
  // which is how a caller tells an absent file from a lookup that gave no answer.
  EXPECT_TRUE(found.Valid);
  EXPECT_TRUE(found.Exists);
  EXPECT_EQ(found.Stat.Name, "file.bin");
  EXPECT_EQ(found.Stat.Type, "FILE");
  EXPECT_EQ(found.Stat.Size, 5);
  // PutRemote could apply kOlder only if the member supports one of these ways of setting times;
  // otherwise the timestamp is the server's own and cannot be predicted.
  if (caps().set_times || caps().times_with_write) {
    EXPECT_EQ(found.Stat.TimeStamp, kOlder);
  }
  OrderedJson record = job_.Records("STAT").back();
  EXPECT_EQ(record["params"], "[" + file + "]");
  EXPECT_EQ(record["status"], 200);
  // The record's message has a leading "<< " that the console line checked next does not.
  EXPECT_EQ(record["message"], "<< Acquired stat for [" + file + "]");
  EXPECT_EQ(job_.Tail().back(), "Acquired stat for [" + file + "]");

  remote::StatObj folder = client_->Stat(job_, Remote("stat"));
  EXPECT_EQ(folder.Exists, !caps().prefix_folders);  // a prefix is no object
  if (!caps().prefix_folders) {
    EXPECT_EQ(folder.Stat.Type, "DIR");
  }

  remote::StatObj missing = client_->Stat(job_, Remote("stat/none.bin"));
  EXPECT_TRUE(missing.Valid);
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Stat.Name, "");
  EXPECT_FALSE(job_.last_error.empty());
  // A missing path is reported as 500 here, unlike the listings of a missing folder, which report
  // 404.
  EXPECT_EQ(job_.Records("STAT").back()["status"], 500);
  EXPECT_EQ(job_.Tail().back(), "ERROR: " + job_.last_error);
  // Stat never adds to the job's counters.
  EXPECT_EQ(job_.Record().BytesUp, before.BytesUp);
}

TEST_P(RemoteConformance, OperationsFailCleanlyBeforeConnectAndAfterClose) {
  // Real content on both sides means that the calls below have something to act on, so a failure
  // must come from the client's state and not from an empty match.
  PutRemote("state/file.txt", "x");
  PutLocal("state/up.txt", "y");
  // A separate client, since SetUp has already connected client_. It uses the site directly,
  // without the fault wrapper, but reports to the same job.
  SiteClient fresh(job_, [this] { return site_->Connect(); });
  // Runs the same operations in each state; every check returns true when its operation was
  // refused, whether that shows as an empty list, false or Exists unset.
  auto try_all = [&](SiteClient& client, const std::string& reason) {
    struct Check {
      const char* what;
      std::function<bool()> failed;
    };
    const Check checks[] = {
        {"ListDir", [&] { return client.ListDir(job_, Remote("state"), kListAll).empty(); }},
        {"ListFilesR", [&] { return client.ListFilesR(job_, Remote("state"), "*").empty(); }},
        {"MakeDir", [&] { return !client.MakeDir(job_, Remote("state/x")); }},
        {"Delete", [&] { return !client.Delete(job_, Remote("state/file.txt")); }},
        {"Rename", [&] { return !client.Rename(job_, Remote("state/file.txt"), Remote("state/y")); }},
        {"Stat", [&] { return !client.Stat(job_, Remote("state/file.txt")).Exists; }},
        {"Download", [&] { return !client.Download(job_, Remote("state/*"), Local("got")); }},
        {"UploadR", [&] { return !client.UploadR(job_, Local("state/*"), Remote("state")); }},
    };
    for (const Check& check : checks) {
      SCOPED_TRACE(check.what);
      job_.last_error.clear();
      EXPECT_TRUE(check.failed());
      // The reason need only begin the error, so an operation may add detail after it.
      EXPECT_EQ(job_.last_error.rfind(reason, 0), 0u) << job_.last_error;
    }
  };
  try_all(fresh, "client is not connected");
  ASSERT_TRUE(fresh.Connect(job_));
  ASSERT_TRUE(fresh.Close(job_));
  // Close must leave a state of its own: the reason differs from that of a client which never
  // connected.
  try_all(fresh, "client is closed");
  // Shows that the refused delete and rename never reached the server.
  EXPECT_EQ(RemoteContent("state/file.txt"), "x");
  // The refused download left no files behind; LocalNames gives the same empty list whether the
  // folder is absent or merely empty.
  EXPECT_EQ(LocalNames("got"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ombrix::testing

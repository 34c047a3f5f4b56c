// Conformance cases of the transfer engine: the download and upload passes with their
// policies, temporary names, versions, WithPath folders, counters, interruptions,
// encryption and post-transfer steps.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "conformance.h"
#include "remote/client_options.h"
#include "remote/paths.h"

namespace ombrix::testing {
namespace {

using remote::JoinPath;

// Runs the download and upload passes of each remote client under test and checks them from
// several sides: file contents at both ends, the counters and log tail in the job's record, the
// program-log records and the last error text. PutRemote and PutLocal lay out the files,
// client_->Options selects the behaviour, and faults_ makes a chosen read, write or open fail.
// Counters and log lines add up within a test, so later checks expect running totals or take
// differences. A failed transfer also makes later passes in the same direction return false, even
// when their own files arrive. Where clients differ, caps() selects the expectation.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives repeatable letters in which a lost or repeated block shows. i * 7 alone would repeat every
// 26 bytes; i / 91 shifts the letters by one after each 91, so byte 91 is 'o' (638 % 26 = 14) and
// not 'n'. The whole pattern repeats after 26 * 91 = 2366 bytes, which no power-of-two block size
// is a multiple of.
std::string Filled(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 91) % 26);
  return content;
}

// Uses the effective user, the one the process creates files as. getpwuid returns storage that a
// later call may overwrite, so the name is copied into the returned string; a user without an
// entry gives an empty one.
std::string CurrentUser() {
  passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "";
}

// It does not matter whether a client sets the time in a separate step or along with the write.
// Without either, a file's time is not under the test's control, so checks on times are left out.
bool KeepsTimes(const remote::Capabilities& caps) { return caps.set_times || caps.times_with_write; }

TEST_P(RemoteConformance, DownloadReportsCountsAndTouchesTheFile) {
  PutRemote("in/report.csv", "hello world", kOlder);
  // Download is given only the folder; local is the full name it must derive by adding the remote
  // file's base name.
  const std::string remote = Remote("in/report.csv"), local = Local("out/report.csv");
  EXPECT_TRUE(client_->Download(job_, remote, Local("out")));
  EXPECT_EQ(LocalContent("out/report.csv"), "hello world");
  if (KeepsTimes(caps())) {
    EXPECT_EQ(LocalTime("out/report.csv"), kOlder);
  }

  OrderedJson record = job_.Records("GET").back();
  EXPECT_EQ(record["params"], local);
  EXPECT_EQ(record["status"], 200);
  // A download also counts bytes up: the length of the remote path plus 4, so a 20-character path
  // counts as 24. The content counts only as bytes down, 11 for "hello world".
  EXPECT_EQ(record["bytes_up"], static_cast<std::int64_t>(remote.size()) + 4);
  EXPECT_EQ(record["bytes_down"], 11);
  EXPECT_EQ(record["message"], "File downloaded [" + remote + "]");
  JobInfoObj job = job_.Record();
  EXPECT_EQ(job.DownloadedFiles, 1);
  EXPECT_EQ(job.BytesUp, static_cast<std::int64_t>(remote.size()) + 4);
  EXPECT_EQ(job.BytesDown, 11);
  std::vector<std::string> tail = job_.Tail();
  // A line that is missing gets the position tail.size(). Each comparison below requires one line
  // to come before the next, and the last one requires the final line to be present, so together
  // they prove that all four lines exist and stand in this order.
  auto at = [&](const std::string& line) { return std::find(tail.begin(), tail.end(), line) - tail.begin(); };
  EXPECT_LT(at("GET " + remote + " -> " + Local("out")), at("GET " + remote + " -> " + local));
  EXPECT_LT(at("GET " + remote + " -> " + local), at(remote + " [downloaded]"));
  EXPECT_LT(at(remote + " [downloaded]"), at("TOUCHED [" + local + "]"));
  EXPECT_LT(at("TOUCHED [" + local + "]"), static_cast<std::ptrdiff_t>(tail.size()));  // found at all
}

TEST_P(RemoteConformance, UploadReportsCountsAndTouchesTheFile) {
  PutLocal("up/data.txt", "0123456789", kOlder);
  const std::string local = Local("up/data.txt"), remote = Remote("dest/data.txt");
  EXPECT_TRUE(client_->Upload(job_, local, Remote("dest")));
  EXPECT_EQ(RemoteContent("dest/data.txt"), "0123456789");
  if (KeepsTimes(caps())) {
    EXPECT_EQ(RemoteStat("dest/data.txt")->mtime_ms, kOlder);
  }

  OrderedJson record = job_.Records("PUT").back();
  // An upload counts the length of the local path, plus 4, plus the 10 bytes of content: a
  // 30-character path gives 44.
  const auto bytes_up = static_cast<std::int64_t>(local.size()) + 4 + 10;
  EXPECT_EQ(record["params"], remote);
  EXPECT_EQ(record["status"], 200);
  EXPECT_EQ(record["bytes_up"], bytes_up);
  EXPECT_EQ(record["message"], "File uploaded [" + local + "]");
  EXPECT_EQ(job_.Record().UploadedFiles, 1);
  EXPECT_EQ(job_.Record().BytesUp, bytes_up);
  std::vector<std::string> tail = job_.Tail();
  EXPECT_TRUE(Contains(tail, "PUT " + local + " -> " + Remote("dest")));
  EXPECT_TRUE(Contains(tail, "PUT " + local + " -> " + remote));
  EXPECT_TRUE(Contains(tail, remote + " [uploaded]"));
}

TEST_P(RemoteConformance, UploadMakesTheRemoteFolderNamePosixSafe) {
  PutLocal("space/x.txt", "x");
  EXPECT_TRUE(client_->Upload(job_, Local("space/x.txt"), Remote("with space")));
  EXPECT_EQ(RemoteContent("with_space/x.txt"), "x");
  // The folder must exist under the changed name only, with no second one left under the name as
  // given.
  EXPECT_FALSE(RemoteStat("with space").has_value());
}

// One row serves both directions. source is the side being copied and target the file already in
// the way: for a download they are the remote and the local file, for an upload the reverse.
struct PolicyCase {
  std::int64_t policy;
  std::string source, target;  // contents
  // These matter to the outcome only under kOverwriteIfNewer; in the other rows they are set so
  // that a decision by time would give the wrong result.
  std::int64_t source_time, target_time;
  const char* skipped_by;  // policy name when the target is kept, else nullptr
  const char* download_message;
  const char* upload_message;
};

// Contents are chosen so that the surviving file shows what was decided: "same" and "SAME" have
// equal sizes but different letters. Equal times count as not newer, so the target is kept. The
// row with policy 9 must overwrite although its source is older and both contents are 3 bytes
// long, so neither the time rule nor the size rule could explain the result.
const PolicyCase kPolicyCases[] = {
    {remote::kNeverOverwrite, "new", "old", kNewer, kOlder, "NeverOverwrite",
     "Local file exists and Options.DownloadPolicy=NeverOverwrite",
     "Remote file exists and Options.UploadPolicy=NeverOverwrite"},
    {remote::kAlwaysOverwrite, "new", "old", kOlder, kNewer, nullptr, "", ""},
    {remote::kOverwriteIfDiffSize, "same", "SAME", kNewer, kOlder, "OverwriteIfDiffSize",
     "Local file is same size as remote file and Options.DownloadPolicy=OverwriteIfDiffSize",
     "Local and remote file are the same size and Options.UploadPolicy=OverwriteIfDiffSize"},
    {remote::kOverwriteIfDiffSize, "longer", "old", kOlder, kNewer, nullptr, "", ""},
    {remote::kOverwriteIfNewer, "new", "old", kNewer, kOlder, nullptr, "", ""},
    {remote::kOverwriteIfNewer, "new", "old", kNewer, kNewer, "OverwriteIfNewer",
     "Local file is more recent than remote file and Options.DownloadPolicy=OverwriteIfNewer",
     "Local file older than remote file and Options.UploadPolicy=OverwriteIfNewer"},
    {remote::kOverwriteIfNewer, "new", "old", kOlder, kNewer, "OverwriteIfNewer",
     "Local file is more recent than remote file and Options.DownloadPolicy=OverwriteIfNewer",
     "Local file older than remote file and Options.UploadPolicy=OverwriteIfNewer"},
    {9, "new", "old", kOlder, kNewer, nullptr, "", ""},
};

TEST_P(RemoteConformance, OverwritePoliciesDecideInBothDirections) {
  int row = 0;
  for (const PolicyCase& c : kPolicyCases) {
    // The number is advanced before a row can be passed over, so a name always matches its row in
    // the table. Separate names keep one row's files from being the next row's targets.
    const std::string name = "p" + std::to_string(row++) + ".txt";
    SCOPED_TRACE(name);
    // These rows need a source and a target with chosen times, which such a client cannot provide.
    if (c.policy == remote::kOverwriteIfNewer && !KeepsTimes(caps())) continue;
    client_->Options.DownloadPolicy = c.policy;
    client_->Options.UploadPolicy = c.policy;
    const bool skip = c.skipped_by != nullptr;

    // Download: the remote file is the source.
    PutRemote("pol/" + name, c.source, c.source_time);
    PutLocal("dl/" + name, c.target, c.target_time);
    // The counters run on through all the rows, so only the difference made by this one transfer
    // is checked.
    JobInfoObj before = job_.Record();
    // Two neighbouring rows expect the same text, so a message left over from the first could
    // otherwise pass for the second.
    job_.last_error.clear();
    // Keeping the target by policy is not a failure: the pass still returns true.
    EXPECT_TRUE(client_->Download(job_, Remote("pol/" + name), Local("dl")));
    EXPECT_EQ(LocalContent("dl/" + name), skip ? c.target : c.source);
    EXPECT_EQ(job_.Record().SkippedDownloads - before.SkippedDownloads, skip ? 1 : 0);
    EXPECT_EQ(job_.Record().DownloadedFiles - before.DownloadedFiles, skip ? 0 : 1);
    if (skip) {
      EXPECT_EQ(job_.last_error, c.download_message);
      OrderedJson record = job_.Records("GET").back();
      // The status differs by direction, 403 for a skipped download and 400 for a skipped upload,
      // while params names the local file in both.
      EXPECT_EQ(record["status"], 403);
      EXPECT_EQ(record["params"], Local("dl/" + name));
      EXPECT_EQ(record["message"], c.download_message);
      EXPECT_EQ(job_.Tail().back(),
                "SKIPPED [" + Remote("pol/" + name) + "] by policy [" + c.skipped_by + "]");
    }

    // Upload: the local file is the source.
    PutLocal("ul/" + name, c.source, c.source_time);
    PutRemote("ur/" + name, c.target, c.target_time);
    before = job_.Record();
    job_.last_error.clear();
    EXPECT_TRUE(client_->Upload(job_, Local("ul/" + name), Remote("ur")));
    EXPECT_EQ(RemoteContent("ur/" + name), skip ? c.target : c.source);
    EXPECT_EQ(job_.Record().SkippedUploads - before.SkippedUploads, skip ? 1 : 0);
    EXPECT_EQ(job_.Record().UploadedFiles - before.UploadedFiles, skip ? 0 : 1);
    if (skip) {
      EXPECT_EQ(job_.last_error, c.upload_message);
      OrderedJson record = job_.Records("PUT").back();
      EXPECT_EQ(record["status"], 400);
      EXPECT_EQ(record["params"], Local("ul/" + name));
      EXPECT_EQ(record["message"], c.upload_message);
      // The log line names the source, which is the local file here and the remote one in the
      // download half.
      EXPECT_EQ(job_.Tail().back(), "SKIPPED [" + Local("ul/" + name) + "] by policy [" + c.skipped_by + "]");
    }
  }
}

TEST_P(RemoteConformance, FailedTransferWithTemporaryNameLeavesTheTargetUntouched) {
  // 300 * 1024 is 307200 bytes, so a fault at byte 100000 strikes well inside the file, after part
  // of it has been written.
  const std::string big = Filled(300 * 1024);
  client_->Options.DownloadWithTempName = true;
  client_->Options.UploadWithTempName = true;
  client_->Options.DownloadPolicy = remote::kAlwaysOverwrite;
  client_->Options.UploadPolicy = remote::kAlwaysOverwrite;

  PutRemote("tsrc/big.bin", big);
  PutLocal("tdl/big.bin", "old local");
  faults_->read_fails_at = 100000;
  EXPECT_FALSE(client_->Download(job_, Remote("tsrc/big.bin"), Local("tdl")));
  EXPECT_EQ(LocalContent("tdl/big.bin"), "old local");
  // The partial file stays behind under its temporary name, holding exactly the bytes read before
  // the fault.
  EXPECT_EQ(LocalContent("tdl/big.bin.tempfile"), big.substr(0, 100000));
  EXPECT_EQ(job_.last_error, "injected read failure");
  OrderedJson failed = job_.Records("GET").back();
  EXPECT_EQ(failed["status"], 400);
  // The record of a failed transfer names the file that was being written, which is the temporary
  // one and not the final target.
  EXPECT_EQ(failed["params"], Local("tdl/big.bin.tempfile"));
  EXPECT_EQ(job_.Record().FailedDownloads, 1);

  PutLocal("tul/big.bin", big);
  PutRemote("tur/big.bin", "old remote");
  // The read fault is lifted before the upload, so the write fault is the only one that can stop
  // it.
  faults_->read_fails_at.reset();
  faults_->write_fails_at = 100000;
  EXPECT_FALSE(client_->Upload(job_, Local("tul/big.bin"), Remote("tur")));
  EXPECT_EQ(RemoteContent("tur/big.bin"), "old remote");
  EXPECT_TRUE(RemoteStat("tur/big.bin.tempfile").has_value());
  EXPECT_EQ(job_.last_error, "injected write failure");
  failed = job_.Records("PUT").back();
  // A broken upload is recorded as 503, where a broken download is recorded as 400.
  EXPECT_EQ(failed["status"], 503);
  EXPECT_EQ(failed["params"], Remote("tur/big.bin.tempfile"));
  EXPECT_EQ(job_.Record().FailedUploads, 1);

  // Once the fault is gone the same transfers land under the final names (the passes
  // still answer false: the job has failed transfers).
  faults_->write_fails_at.reset();
  EXPECT_FALSE(client_->Download(job_, Remote("tsrc/big.bin"), Local("tdl")));
  EXPECT_EQ(LocalContent("tdl/big.bin"), big);
  // A single name shows that the leftover from the failed attempt did not block the retry and that
  // the temporary file was renamed, not copied.
  EXPECT_EQ(LocalNames("tdl"), std::vector<std::string>{"big.bin"});
  EXPECT_FALSE(client_->Upload(job_, Local("tul/big.bin"), Remote("tur")));
  EXPECT_EQ(RemoteContent("tur/big.bin"), big);
  EXPECT_EQ(RemoteNames("tur"), std::vector<std::string>{"big.bin"});
  std::vector<std::string> tail = job_.Tail();
  EXPECT_TRUE(
      Contains(tail, "RENAMED [" + Remote("tur/big.bin.tempfile") + "] to [" + Remote("tur/big.bin") + "]"));
}

// keep is the value given to the VersionsToKeep options, replacements is how often the target is
// overwritten, and kept is how many old versions must remain afterwards.
struct VersionCase {
  std::int64_t keep;
  int replacements;
  std::size_t kept;
  bool temp_name;
};

// A positive limit drops the oldest versions, 0 keeps none and a negative one keeps them all. Rows
// with temp_name check that writing through a temporary file does not change which versions are
// kept.
const VersionCase kVersionCases[] = {
    {3, 4, 3, false}, {3, 4, 3, true}, {0, 2, 0, false}, {-1, 4, 4, false}, {-5, 2, 2, true},
};

// The contents of the kept versions, newest first.
std::vector<std::string> Expected(const VersionCase& c) {
  std::vector<std::string> out;
  // The newest content is the current file and not a version, so counting starts one below it.
  // With 4 replacements and 3 kept this gives v3, v2, v1: v4 is current and v0 has been dropped.
  for (int i = c.replacements - 1; i >= 0 && out.size() < c.kept; --i) out.push_back("v" + std::to_string(i));
  return out;
}

TEST_P(RemoteConformance, VersionsAreKeptAndCleanedUp) {
  UseSteppingClock();
  client_->Options.DownloadPolicy = remote::kAlwaysOverwrite;
  client_->Options.UploadPolicy = remote::kAlwaysOverwrite;
  client_->Options.VersionedDownload = true;
  client_->Options.VersionedUpload = true;
  int row = 0;
  for (const VersionCase& c : kVersionCases) {
    const std::string n = std::to_string(row++);
    SCOPED_TRACE("row " + n);
    // Options persist from row to row, so the limits and the temporary-name switches are set
    // afresh for each one.
    client_->Options.VersionsToKeepLocal = c.keep;
    client_->Options.VersionsToKeepRemote = c.keep;
    client_->Options.DownloadWithTempName = c.temp_name;
    client_->Options.UploadWithTempName = c.temp_name;

    // v0 is put straight into the target folders, so the first transfer already has a file to
    // replace and to keep as a version.
    PutLocal("vd" + n + "/doc.txt", "v0");
    PutRemote("vu" + n + "/doc.txt", "v0");
    // Round i replaces v(i-1) with v(i), so each round hands exactly one old content to the
    // version folder on either side.
    for (int i = 1; i <= c.replacements; ++i) {
      PutRemote("vsrc" + n + "/doc.txt", "v" + std::to_string(i));
      EXPECT_TRUE(client_->Download(job_, Remote("vsrc" + n + "/doc.txt"), Local("vd" + n)));
      PutLocal("vl" + n + "/doc.txt", "v" + std::to_string(i));
      EXPECT_TRUE(client_->Upload(job_, Local("vl" + n + "/doc.txt"), Remote("vu" + n)));
    }
    const std::string last = "v" + std::to_string(c.replacements);
    EXPECT_EQ(LocalContent("vd" + n + "/doc.txt"), last);
    EXPECT_EQ(RemoteContent("vu" + n + "/doc.txt"), last);

    std::vector<std::string> local = LocalNames("vd" + n + "/.ver");
    std::vector<std::string> remote = RemoteNames("vu" + n + "/.ver");
    // The names are listed with the oldest version first; reversing them gives the newest-first
    // order that Expected builds.
    std::reverse(local.begin(), local.end());
    std::reverse(remote.begin(), remote.end());
    std::vector<std::string> local_contents, remote_contents;
    for (const std::string& name : local) local_contents.push_back(*LocalContent("vd" + n + "/.ver/" + name));
    for (const std::string& name : remote) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(name.rfind("doc.txt.$", 0), 0u) << name;
      // A version that cannot be read turns into "?", which shows up as a mismatch below and does
      // not end the test.
      remote_contents.push_back(RemoteContent("vu" + n + "/.ver/" + name).value_or("?"));
    }
    EXPECT_EQ(local_contents, Expected(c));
    EXPECT_EQ(remote_contents, Expected(c));
  }
  std::vector<std::string> tail = job_.Tail();
  // The log shows the option as it was set, -5, and not a normalised value.
  EXPECT_TRUE(Contains(tail, "VERSION-CLEANUP [Keep: -5]"));
}

TEST_P(RemoteConformance, WithPathRecreatesPartOfTheSourceFolder) {
  PutRemote("wp/in/2024/report.csv", "r");
  PutLocal("wpu/out/sub/report.txt", "t");
  const std::string pattern = Remote("wp/in/2024/report.csv");
  const std::string local_pattern = Local("wpu/out/sub/report.txt");
  // Elements before "in" (and "out"): the pattern's slashes except the two of the kept part.
  const auto k = static_cast<std::int64_t>(std::count(pattern.begin(), pattern.end(), '/') - 2);
  // The two sides sit at different depths, so each needs its own count. For
  // "/t/wpu/out/sub/report.txt" there are 5 slashes, giving 3: dropping the empty first element,
  // "t" and "wpu" leaves "out/sub".
  const auto k_local =
      static_cast<std::int64_t>(std::count(local_pattern.begin(), local_pattern.end(), '/') - 2);
  struct Case {
    // The number of leading folder elements to drop, for the download and for the upload.
    std::int64_t n, n_local;
    std::string kept, kept_local;  // the part of the source folder re-created; "*" for all of it
  };
  // Zero and negative numbers keep the whole source folder. From k on, each further step drops one
  // more element until nothing is left, and a number far beyond the depth is no error: the file
  // then lands directly in the base folder.
  std::vector<Case> cases = {
      {-7, -1, "*", "*"},
      {0, 0, "*", "*"},
      {k, k_local, "in/2024", "out/sub"},
      {k + 1, k_local + 1, "2024", "sub"},
      {k + 2, k_local + 2, "", ""},
      {1000, 1000, "", ""},
  };
  // The first element of an absolute path is empty: dropping it changes nothing.
  if (pattern.front() == '/') cases.push_back({1, 1, "*", "*"});
  int row = 0;
  for (const Case& c : cases) {
    const std::string n = std::to_string(row++);
    SCOPED_TRACE("row " + n);
    const std::string base = Local("wd" + n);
    // For "*" the complete source folder, leading elements included, is expected again below the
    // base.
    const std::string expected = JoinPath(base, c.kept == "*" ? remote::FolderWithSlash(pattern) : c.kept);
    EXPECT_TRUE(client_->DownloadWithPath(job_, pattern, base, c.n));
    EXPECT_EQ(ReadFile(JoinPath(expected, "report.csv")), "r") << expected;

    const std::string target = Remote("wu" + n);
    const std::string expected_remote =
        JoinPath(target, c.kept_local == "*" ? remote::FolderWithSlash(local_pattern) : c.kept_local);
    EXPECT_TRUE(client_->UploadWithPath(job_, local_pattern, target, c.n_local));
    // expected_remote is already a full path, so it goes straight to probe_; RemoteStat takes
    // names relative to the test's remote folder.
    EXPECT_TRUE(probe_->Stat(JoinPath(expected_remote, "report.txt")).ok()) << expected_remote;
  }
}

TEST_P(RemoteConformance, FailedFilesAreCountedAndStopThePassWhenAsked) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    PutRemote(std::string("many/") + name, name);
    PutLocal(std::string("mu/") + name, name);
  }
  auto listed = probe_->List(Remote("many"));
  ASSERT_TRUE(listed.ok());
  // The order of a listing is up to the server, so the file made to fail is taken from the listing
  // itself. The StopOnTransferError check further down relies on its being the first one
  // processed.
  const std::string first = listed.value().front().name;

  faults_->fail_open_read = Remote("many/" + first);
  EXPECT_FALSE(client_->Download(job_, Remote("many/*.txt"), Local("m1")));
  // Without StopOnTransferError the pass goes on past the failed file and fetches the other two.
  EXPECT_EQ(LocalNames("m1").size(), 2u);
  EXPECT_EQ(job_.Record().DownloadedFiles, 2);
  EXPECT_EQ(job_.Record().FailedDownloads, 1);
  EXPECT_EQ(job_.last_error, "injected open failure");
  OrderedJson failed;
  // The failed file came first, so its record is not the last one and has to be searched for by
  // status.
  for (const OrderedJson& r : job_.Records("GET")) {
    if (r["status"] == 404) failed = r;
  }
  EXPECT_EQ(failed["params"], Remote("many/" + first));
  // The path is counted even though the file could not be opened and no content moved.
  EXPECT_EQ(failed["bytes_up"], static_cast<std::int64_t>(Remote("many/" + first).size()) + 4);

  // Local names are handled in order, so failing the middle file shows both what happens before
  // the fault and what happens after it.
  faults_->fail_open_write = Remote("mur/b.txt");
  EXPECT_FALSE(client_->Upload(job_, Local("mu/*.txt"), Remote("mur")));
  EXPECT_EQ(RemoteNames("mur"), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(job_.Record().UploadedFiles, 2);
  EXPECT_EQ(job_.Record().FailedUploads, 1);
  EXPECT_EQ(job_.last_error, "injected create failure");
  EXPECT_EQ(job_.Records("PUT").back()["status"], 200);  // c.txt went on after b.txt

  // The read fault on the first file is still in place. Both passes would return false anyway
  // because of the earlier failures, so the file lists below are what show that they stopped.
  client_->Options.StopOnTransferError = true;
  EXPECT_FALSE(client_->Download(job_, Remote("many/*.txt"), Local("m2")));
  EXPECT_EQ(LocalNames("m2"), std::vector<std::string>{});
  faults_->fail_open_write = Remote("mur2/b.txt");
  EXPECT_FALSE(client_->Upload(job_, Local("mu/*.txt"), Remote("mur2")));
  EXPECT_EQ(RemoteNames("mur2"), std::vector<std::string>{"a.txt"});
  // Running totals: one failure from the first pass and one from the stopped pass, in each
  // direction.
  EXPECT_EQ(job_.Record().FailedDownloads, 2);
  EXPECT_EQ(job_.Record().FailedUploads, 2);
}

TEST_P(RemoteConformance, OneFailedDownloadMakesLaterPassesFalse) {
  PutRemote("later/x.txt", "x");
  PutRemote("later/y.txt", "y");
  // An empty match is a success as long as no earlier download of the job has failed.
  EXPECT_TRUE(client_->Download(job_, Remote("later/*.none"), Local("l0")));  // nothing matches
  std::size_t records = job_.log.records().size();
  if (caps().real_folders) {  // an emulated folder that was never made lists empty instead
    // The pass fails before it reaches a file, so it adds neither a log record nor a failed
    // download; the count of 1 at the end comes from x.txt alone.
    EXPECT_FALSE(client_->Download(job_, Remote("nowhere/*"), Local("l0")));  // cannot list: no report
    EXPECT_EQ(job_.log.records().size(), records);
  }

  faults_->fail_open_read = Remote("later/x.txt");
  EXPECT_FALSE(client_->Download(job_, Remote("later/x.txt"), Local("l1")));
  faults_->fail_open_read.clear();
  // y.txt arrives, but the result reflects the job's failed downloads so far and not this pass
  // alone.
  EXPECT_FALSE(client_->Download(job_, Remote("later/y.txt"), Local("l2")));
  EXPECT_EQ(LocalContent("l2/y.txt"), "y");
  EXPECT_EQ(job_.Record().FailedDownloads, 1);
}

TEST_P(RemoteConformance, HaltAndShutdownStopATransferBetweenBlocks) {
  PutRemote("halt/a.bin", Filled(400 * 1024));
  PutRemote("halt/b.bin", Filled(400 * 1024));
  // Halts are looked up by job id, and TESTJOB is the default id of TestJob. Raising the signal
  // from the read callback guarantees that the transfer has already begun when it is noticed.
  faults_->after_read = [this](std::int64_t) { job_.process.halts.Store("TESTJOB"); };
  EXPECT_FALSE(client_->Download(job_, Remote("halt/*.bin"), Local("h")));
  EXPECT_EQ(job_.last_error, "interrupted by job-halt signal");
  EXPECT_EQ(job_.Records("GET").size(), 1u);  // the second file never started
  EXPECT_EQ(job_.Records("GET").back()["status"], 400);
  EXPECT_EQ(job_.Records("GET").back()["message"], "interrupted by job-halt signal");
  EXPECT_EQ(job_.Record().FailedDownloads, 1);
  EXPECT_EQ(job_.Record().DownloadedFiles, 0);

  // A halt left in place would stop the upload too, and the message would then name the wrong
  // signal.
  job_.process.halts.Remove("TESTJOB");
  faults_->after_read = nullptr;
  PutLocal("stop/a.bin", Filled(400 * 1024));
  PutLocal("stop/b.bin", "small");
  // The shutdown flag is not lowered again in this test, so this half has to come last.
  faults_->after_write = [this](std::int64_t) { job_.process.shutdown.Set(); };
  EXPECT_FALSE(client_->Upload(job_, Local("stop/*.bin"), Remote("stopped")));
  EXPECT_EQ(job_.last_error, "interrupted by shutdown signal");
  EXPECT_EQ(job_.Records("PUT").size(), 1u);
  EXPECT_EQ(job_.Records("PUT").back()["status"], 503);
  EXPECT_EQ(job_.Record().UploadedFiles, 0);
}

TEST_P(RemoteConformance, EncryptionOnTheFlyRoundTripsAndRefusesAWrongKey) {
  // 153617 bytes do not divide evenly into the 64 KiB payloads of DARE: two full packages are
  // followed by one of 22545 bytes, so the short final package is covered as well.
  const std::string plain = Filled(150 * 1024 + 17);
  PutLocal("otfe/secret.txt", plain);
  client_->Options.OTFE = true;
  client_->Options.OTFEKey = "k1";
  EXPECT_TRUE(client_->Upload(job_, Local("otfe/secret.txt"), Remote("vault")));
  std::string stored = RemoteContent("vault/secret.txt").value_or("");
  // Each package adds its own header and authentication tag, so the stored file must be longer
  // than the plain one.
  ASSERT_GT(stored.size(), plain.size());
  EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x20);  // a DARE 2.0 package
  // The first 64 plain bytes must not appear at any position in the stored file.
  EXPECT_EQ(stored.find(plain.substr(0, 64)), std::string::npos);

  EXPECT_TRUE(client_->Download(job_, Remote("vault/secret.txt"), Local("back")));
  EXPECT_EQ(LocalContent("back/secret.txt"), plain);

  client_->Options.OTFEKey = "k2";
  // Switched on so that a failed decryption has something to spoil: the source must survive when
  // the download did not succeed.
  client_->Options.DeleteSourceAfterDownload = true;
  EXPECT_FALSE(client_->Download(job_, Remote("vault/secret.txt"), Local("wrong")));
  EXPECT_EQ(job_.Records("GET").back()["status"], 400);
  EXPECT_TRUE(RemoteStat("vault/secret.txt").has_value());  // post-download steps did not run
  // Switched off again so that the later download leaves its source in place.
  client_->Options.DeleteSourceAfterDownload = false;

  // A secret that cannot be loaded gives the empty key text.
  client_->Options.OTFEKeyFromSecret = "no-such-secret";
  client_->Options.OTFEKey = "ignored";
  // True although a download has just failed in this job: the result of an upload depends on
  // failed uploads only.
  EXPECT_TRUE(client_->Upload(job_, Local("otfe/secret.txt"), Remote("vault2")));
  client_->Options.OTFEKeyFromSecret.clear();
  client_->Options.OTFEKey = "";
  EXPECT_FALSE(client_->Download(job_, Remote("vault2/secret.txt"), Local("back2")));  // the job failed one
  EXPECT_EQ(LocalContent("back2/secret.txt"), plain);
}

TEST_P(RemoteConformance, PostTransferStepsFollowTheOptions) {
  PutRemote("post/a.txt", "a", kOlder);
  PutRemote("post/b.txt", "b", kOlder);
  client_->Options.DeleteSourceAfterDownload = true;
  // Handing a file to the user who already owns it needs no special rights, so this step can
  // succeed in an ordinary test run.
  client_->Options.OnDownloadGrantTo = CurrentUser();
  EXPECT_TRUE(client_->Download(job_, Remote("post/a.txt"), Local("pd")));
  EXPECT_FALSE(RemoteStat("post/a.txt").has_value());
  std::vector<std::string> tail = job_.Tail();
  EXPECT_TRUE(Contains(tail, "CHOWN [" + Local("pd/a.txt") + "] to [" + CurrentUser() + "]"));
  EXPECT_TRUE(Contains(tail, "CHOWNED [" + Local("pd/a.txt") + "]"));
  EXPECT_TRUE(Contains(tail, "DELETE-SOURCE [" + Remote("post/a.txt") + "]"));
  // Deleting the source comes last, after the change of owner.
  EXPECT_EQ(tail.back(), "DELETED [" + Remote("post/a.txt") + "]");

  // A failing step is reported and ignored: the download still counts as done.
  client_->Options.DeleteSourceAfterDownload = false;
  client_->Options.OnDownloadGrantTo = "no-such-account-on-this-host";
  job_.last_error.clear();
  EXPECT_TRUE(client_->Download(job_, Remote("post/b.txt"), Local("pd")));
  EXPECT_EQ(LocalContent("pd/b.txt"), "b");
  // The running total: a.txt from the first download and b.txt from this one.
  EXPECT_EQ(job_.Record().DownloadedFiles, 2);
  EXPECT_TRUE(Contains(job_.Tail(), "ERROR: unknown account [no-such-account-on-this-host]"));
  // The error line reaches the log in either case, but only some clients also store it as the last
  // error.
  if (caps().post_download_errors_set_last_error) {
    EXPECT_EQ(job_.last_error, "unknown account [no-such-account-on-this-host]");
  }

  PutLocal("pu/c.txt", "c", kOlder);
  client_->Options.DeleteSourceAfterUpload = true;
  // With the adjustment off, the remote file keeps the time of its upload, so it must differ from
  // the local file's old time.
  client_->Options.AdjustTimeOnUpload = false;
  EXPECT_TRUE(client_->Upload(job_, Local("pu/c.txt"), Remote("pr")));
  EXPECT_FALSE(LocalContent("pu/c.txt").has_value());
  EXPECT_EQ(RemoteContent("pr/c.txt"), "c");
  if (KeepsTimes(caps())) {
    EXPECT_NE(RemoteStat("pr/c.txt")->mtime_ms, kOlder);
  }
}

TEST_P(RemoteConformance, RecursivePassesMirrorTheTree) {
  // Each file contains its own relative path, so its content tells where it came from even when it
  // ends up in another folder.
  for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "sub/skip.bin"}) {
    PutRemote(std::string("rt/") + name, name);
    PutLocal(std::string("lt/") + name, name);
  }
  // Without recursion only the top folder is read, so the matching files below it are left alone.
  EXPECT_TRUE(client_->Download(job_, Remote("rt/*.txt"), Local("flat")));
  EXPECT_EQ(LocalNames("flat"), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(client_->DownloadR(job_, Remote("rt/*.txt"), Local("deep")));
  // Some clients drop the subfolders and put all matches into one folder. Uploads have no such
  // branch: UploadR must rebuild the tree for each client. The pattern still filters files on the
  // way down, so skip.bin is missing from both results.
  if (caps().flat_recursive_download) {
    EXPECT_EQ(LocalContent("deep/c.txt"), "sub/deeper/c.txt");
    EXPECT_EQ(LocalNames("deep"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  } else {
    EXPECT_EQ(LocalContent("deep/sub/deeper/c.txt"), "sub/deeper/c.txt");
    EXPECT_EQ(LocalNames("deep/sub"), (std::vector<std::string>{"b.txt", "deeper"}));
  }

  EXPECT_TRUE(client_->Upload(job_, Local("lt/*.txt"), Remote("rflat")));
  EXPECT_EQ(RemoteNames("rflat"), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(client_->UploadR(job_, Local("lt/*.txt"), Remote("rdeep")));
  EXPECT_EQ(RemoteContent("rdeep/sub/deeper/c.txt"), "sub/deeper/c.txt");
  EXPECT_EQ(RemoteNames("rdeep/sub"), (std::vector<std::string>{"b.txt", "deeper"}));
}

TEST_P(RemoteConformance, UploadsRefuseLocalNamesWithBackslashes) {
  // Legal local names that would turn into paths on the server: "..\..\escaped.txt"
  // would land two folders above the target, "a\b" would make two folders of one.
  PutLocal("bs/ok.txt", "ok");
  // Each doubled backslash is one character. On a POSIX system it is an ordinary part of a name,
  // so this creates a single file directly in bs.
  PutLocal("bs/..\\..\\escaped.txt", "escaped");
  PutLocal("bs/a\\b/inner.txt", "inner");
  const std::string target = Remote("up/one/two");
  // Refused names count as skipped and not as failed, so the pass still returns true.
  EXPECT_TRUE(client_->UploadR(job_, Local("bs/*.txt"), target));
  EXPECT_EQ(RemoteContent("up/one/two/ok.txt"), "ok");
  EXPECT_EQ(RemoteNames("up/one/two"), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(RemoteNames("up"), std::vector<std::string>{"one"});
  EXPECT_FALSE(RemoteStat("up/escaped.txt").has_value());
  EXPECT_FALSE(RemoteStat("up/one/two/a").has_value());

  JobInfoObj job = job_.Record();
  EXPECT_EQ(job.UploadedFiles, 1);
  // One for the file and one for the folder. A refused folder is not entered, so inner.txt adds no
  // skip of its own.
  EXPECT_EQ(job.SkippedUploads, 2);
  EXPECT_EQ(job.FailedUploads, 0);
  const std::string file = Local("bs/..\\..\\escaped.txt"), folder = Local("bs/a\\b");
  const std::string tail_end =
      ": its name contains a backslash, which the server would take for a folder separator";
  std::vector<std::string> tail = job_.Tail();
  EXPECT_TRUE(Contains(tail, "ERROR: refused to upload [" + file + "]" + tail_end));
  EXPECT_TRUE(Contains(tail, "ERROR: refused to upload the folder [" + folder + "]" + tail_end));
  std::vector<OrderedJson> refused;
  for (const OrderedJson& r : job_.Records("PUT")) {
    if (r["status"] == 400) refused.push_back(r);
  }
  // Must stop the test on a wrong count, because the two entries are indexed below.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["params"], file);
  EXPECT_EQ(refused[1]["params"], folder);
  // The folder is refused after the file, so its message is the one left as the last error.
  EXPECT_EQ(job_.last_error, "refused to upload the folder [" + folder + "]" + tail_end);
}

TEST_P(RemoteConformance, ProgressBarIsDrawnOnlyWithConsoleFeedback) {
  PutRemote("bar/file.bin", Filled(200 * 1024));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client_->Download(job_, Remote("bar/file.bin"), Local("quiet")));
  // The bar goes to standard error, so with feedback off nothing at all may appear there.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  job_.feedback = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A different target folder, so the copy fetched by the first download is not in the way and no
  // overwrite policy comes into play.
  EXPECT_TRUE(client_->Download(job_, Remote("bar/file.bin"), Local("loud")));
  // Both captures end before the checks, so that the report of a failed one is printed and not
  // swallowed.
  std::string bar = ::testing::internal::GetCapturedStderr();
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(bar.find("100%"), std::string::npos) << bar;
  EXPECT_NE(bar.find("ETA "), std::string::npos) << bar;
  EXPECT_NE(bar.find("file.bin"), std::string::npos) << bar;
  // On the console the line carries its three-character prefix, which Tail leaves out elsewhere in
  // these tests.
  EXPECT_NE(console.find("<< " + Remote("bar/file.bin") + " [downloaded]"), std::string::npos) << console;
}

}  // namespace
}  // namespace ombrix::testing

// A script job that uses SftpClient end to end, run by the `ombrix run` binary against
// the OpenSSH peer: the constructor and its fields, Options, transfers with on-the-fly
// encryption, listings, Stat, Close, and the job's counters in its log file.
#include "core/json.h"
#include "sftp_test_support.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

// Starts the job in a child process and judges it by what it leaves behind: the exit code, the
// stored file, the fetched file, the JSON job record and the console output. The script's own
// check function throws at the first step that goes wrong, so the exit code speaks for every step.
TEST(SftpJob, ScriptUploadsEncryptedDownloadsAndCountsThroughTheRunCommand) {
  SshdPeer peer = FindSshdPeer();
  OMBRIX_REQUIRE_PEER(peer);
  RemoteScratch remote(peer);
  TempDir root;
  // 200000 bytes are more than 3 * 65536 = 196608, so the encrypted file needs a fourth, short
  // package.
  root.Write("out/report.csv", std::string(200000, 'r'));
  // A Stat of a missing file has to come back valid but not existing, with LastError set, and a
  // closed client has to refuse a second Connect.
  root.Write("job.js", R"(
    ConsoleFeedback = true;
    var c = new SftpClient();
    c.Host = Params("host"); c.User = Params("user"); c.Pass = Params("pass");
    c.HostKeySHA256 = Params("fp");
    c.Options.OTFE = true;
    c.Options.OTFEKey = "a key text";
    function check(ok, what) { if (!ok) throw new Error(what + ": " + LastError); }
    check(c.Connect(), "connect");
    check(c.Upload(Params("local") + "/out/*.csv", Params("remote") + "/in"), "upload");
    var listed = c.ListFiles(Params("remote") + "/in", "*.csv");
    check(listed.length === 1 && listed[0].Type === "FILE", "list");
    check(c.Download(Params("remote") + "/in/report.csv", Params("local") + "/back"), "download");
    var missing = c.Stat(Params("remote") + "/none");
    check(missing.Valid && !missing.Exists && LastError === "file does not exist", "stat");
    check(c.Close(), "close");
    check(!c.Connect(), "reconnect");
  )");
  OrderedJson params = OrderedJson::array();
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"host", peer.address},
                                                        {"user", peer.password_user},
                                                        {"pass", peer.password},
                                                        {"fp", PeerHostKey(peer).fingerprints.sha256},
                                                        {"local", root.path().string()},
                                                        {"remote", remote.path().string()}}) {
    // Each inner pair begins with a string, so the braces build an object with two members and not
    // a nested array.
    params.push_back({{"name", name}, {"value", value}});
  }
  // The config folder is moved into the temp folder, which keeps the job's logs apart from those
  // of other runs.
  ProcessResult run = RunProcess({OmbrixBinary(), "run", "-f", "job.js", "-p", params.dump()}, root.path(),
                                 {{"XDG_CONFIG_DIRS", (root.path() / "xdg").string()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Stored encrypted, given back plain.
  std::string stored = ReadFile(remote.path() / "in" / "report.csv");
  EXPECT_NE(stored, std::string(200000, 'r'));
  EXPECT_EQ(stored.size(), 200000u + 4 * 32);  // four packages of 64 KiB at most, 32 bytes each
  EXPECT_EQ(ReadFile(root.path() / "back" / "report.csv"), std::string(200000, 'r'));

  fs::path logs = root.path() / "xdg" / "Quendrall" / "OMBRIXv1" / "logs" / "jobs";
  ASSERT_TRUE(fs::exists(logs));
  // Taking the first entry is enough because the log folder is new and a single job has run.
  Json record = Json::parse(ReadFile(fs::directory_iterator(logs)->path()));
  EXPECT_EQ(record["uploadedFiles"], 1);
  EXPECT_EQ(record["downloadedFiles"], 1);
  // The download fetches the encrypted file, 200128 bytes long, so the count has to exceed the
  // plain size.
  EXPECT_GT(record["bytesDown"].get<std::int64_t>(), 200000);
  EXPECT_NE(run.out.find(":: SFTP subsystem opened"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ombrix::testing

// A script job that uses GCSClient end to end, run by the `ombrix run` binary against the
// local GCS stand-in: the constructor and its fields, credentials from a key file whose
// tokens expire every few seconds, an encrypted upload (unknown length, several chunks),
// time metadata, listings, a download, DelTree, Close and the job's counters.
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.h"
#include "gcs_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

TEST(GcsJob, ScriptUploadsEncryptedDownloadsAndCountsThroughTheRunCommand) {
  GcsPeer peer = FindGcsPeer();
  OMBRIX_REQUIRE_GCS(peer);
  TempDir root;
  const std::string content(17 * 1024 * 1024 + 17, 'g');  // three chunks once encrypted
  root.Write("out/report.csv", content);
  root.Write("job.js", R"(
    ConsoleFeedback = true;
    var c = new GCSClient();
    c.Endpoint = Params("endpoint"); c.Bucket = Params("bucket"); c.CredentialsFile = Params("key");
    c.UseMetadataWhenListing = true;
    c.Options.OTFE = true;
    c.Options.OTFEKey = "a key text";
    function check(ok, what) { if (!ok) throw new Error(what + ": " + LastError); }
    var folder = "/" + Params("prefix") + "/in";
    check(c.Connect(), "connect");
    check(c.Upload(Params("local") + "/out/*.csv", folder), "upload");
    var listed = c.ListFiles(folder, "*.csv");
    check(listed.length === 1 && listed[0].Name === folder + "/report.csv", "list");
    check(listed[0].TimeStamp === Number(Params("mtime")), "time " + listed[0].TimeStamp);
    check(c.Download(folder + "/report.csv", Params("local") + "/back"), "download");
    check(c.DelTree("/" + Params("prefix")), "deltree");
    check(c.ListDir("/" + Params("prefix"), All).length === 0, "gone");
    check(c.Close(), "close");
  )");
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "out/report.csv").c_str(), &st), 0);
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  OrderedJson params = OrderedJson::array();
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"endpoint", peer.endpoint},
                                                        {"bucket", peer.bucket},
                                                        {"key", peer.ShortLivedKeyFile()},
                                                        {"prefix", "job-" + std::to_string(::getpid())},
                                                        {"mtime", std::to_string(mtime)},
                                                        {"local", root.path().string()}}) {
    params.push_back({{"name", name}, {"value", value}});
  }
  ProcessResult run = RunProcess({OmbrixBinary(), "run", "-f", "job.js", "-p", params.dump()}, root.path(),
                                 {{"XDG_CONFIG_DIRS", (root.path() / "xdg").string()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(ReadFile(root.path() / "back" / "report.csv") == content);
  EXPECT_NE(run.out.find(":: Connected to GCS:" + peer.bucket), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(peer.dir), std::string::npos) << run.out;

  fs::path logs = root.path() / "xdg" / "Quendrall" / "OMBRIXv1" / "logs" / "jobs";
  ASSERT_TRUE(fs::exists(logs));
  Json record = Json::parse(ReadFile(fs::directory_iterator(logs)->path()));
  EXPECT_EQ(record["uploadedFiles"], 1);
  EXPECT_EQ(record["downloadedFiles"], 1);
  EXPECT_GT(record["bytesDown"].get<std::int64_t>(), static_cast<std::int64_t>(content.size()));
}

}  // namespace
}  // namespace ombrix::testing

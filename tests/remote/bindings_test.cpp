// Remote clients as scripts see them: a member class registered with BindRemoteClient
// (here over the test member of local_folder_member.h), its live Options record, the
// StatObj and DirList results, and the contract methods under their script names.
#include <gtest/gtest.h>

#include "local_folder_member.h"
#include "remote/client_bindings.h"
#include "remote/remote.h"
#include "script/globals.h"
#include "support/engine.h"
#include "support/temp_dir.h"
#include "test_job.h"

namespace ombrix::testing {
namespace {

// A member class as the real ones are built: connection fields, the shared core, and
// the member-specific operations.
class FolderClient final : public remote::RemoteClient {
 public:
  using RemoteClient::RemoteClient;
  // Read once per Connect, when the member is built, so a script has to assign it first; it is
  // empty until then.
  std::string Root;
  // Builds a new member over the current Root and hands it to Attach. The job argument is unused
  // and the answer is true, so a false in a script's output cannot come from this step.
  bool Connect(script::JobContext&) override {
    Attach(NewLocalFolderMember(Root));
    return true;
  }
  // Detaching is what makes later calls fail: the script's MakeDir after Close gets "client is
  // closed", a different message from the "not connected" one seen before the first Connect.
  bool Close(script::JobContext&) override {
    Detach();
    return true;
  }
  // Stands in for an operation that each member class supplies itself. It ignores the path and
  // touches no files; the fixed false lets the test see that a script call reaches this override.
  bool DelTree(script::JobContext& job, const std::string&) override {
    job.SetLastError("not here");
    return false;
  }
};

// What is left of a job once its script has ended: how it ended, the strings passed to seen() in
// call order, and a copy of the job's record with its counters and log tail.
struct ScriptRun {
  script::ScriptOutcome outcome;
  std::vector<std::string> seen;
  JobInfoObj record;
};

// Runs the source as job BINDJOB with the real remote clients and FolderClient both registered,
// which is why the S3, Azure and GCS tests below use it too.
ScriptRun RunWithFolderClient(const std::string& source) {
  ProcessState process;
  RecordingProgramLog log;
  JobInfoObj record;
  record.JobID = "BINDJOB";
  // The record has to be stored under the interpreter's job id before the script starts, because
  // the Get at the end is dereferenced without a check.
  process.jobs.Set(record);
  ScriptRun run;
  // The lambda works on this function's locals by reference and its results are read straight
  // afterwards, so this relies on OnJobThread returning only when the lambda is done.
  OnJobThread([&] {
    script::Interpreter in({.job_id = "BINDJOB"}, process, log);
    in.Prepare([&](script::Binder& bind) {
      script::InstallGlobals(bind);
      remote::InstallRemoteClients(bind);
      auto cls = bind.Class<FolderClient>(
          "FolderClient", [](script::JobContext& job) { return std::make_unique<FolderClient>(job); });
      // Root is added on top of the shared contract, so scripts reach it as a plain property next
      // to Options.
      remote::BindRemoteClient(cls).Field("Root", &FolderClient::Root);
      // Takes a string, so the scripts wrap lone booleans in String() or join values with spaces
      // before reporting them.
      bind.Function("seen", [&](const std::string& s) { run.seen.push_back(s); });
    });
    run.outcome = in.Run("remote.js", source);
  });
  run.record = *process.jobs.Get("BINDJOB");
  return run;
}

TEST(RemoteBindings, MemberClassExposesOptionsResultsAndTheContract) {
  TempDir remote_dir, local_dir;
  local_dir.Write("a.txt", "hello");
  // The paths go through Json dump to become quoted and escaped script literals, whatever
  // characters the temp folder name holds.
  std::string source = "var ROOT = " + Json(remote_dir.path().string()).dump() +
                       ", LOCAL = " + Json(local_dir.path().string()).dump() + R"(;
    var c = new FolderClient();
    seen(c.Options.UploadPolicy + ' ' + c.Options.AdjustTimeOnUpload + ' ' + c.Options.VersionsToKeepLocal +
         ' ' + JSON.stringify(c.Options.OTFEKey));
    seen(c.ListDir('/', All).length + ' ' + LastError);
    c.Root = ROOT;
    seen(String(c.Connect()));
    var opts = c.Options;
    opts.UploadPolicy = AlwaysOverwrite;
    seen(String(c.Options.UploadPolicy));
    seen(String(c.Upload(LOCAL + '/*.txt', '/up')));
    seen(String(c.Upload(LOCAL + '/a.txt', '/up')));
    var s = c.Stat('/up/a.txt');
    seen([s.Valid, s.Exists, s.Stat.Name, s.Stat.Type, s.Stat.Size].join(' '));
    var m = c.Stat('/up/none');
    seen([m.Valid, m.Exists, m.Stat.Name === '', m.Stat.Size].join(' '));
    var l = c.ListDir('/up', FilesOnly);
    seen(l.length + ' ' + l[0].Name + ' ' + l[0].Type + ' ' + (l[0].TimeStamp > 0));
    c.Options = { DownloadPolicy: 3 };
    seen(c.Options.DownloadPolicy + ' ' + c.Options.UploadPolicy);
    seen(String(c.DownloadWithPath('/up/a.txt', LOCAL + '/back', 1)));
    seen(String(c.SetMeta(null, 'x')));
    seen(String(c.DelTree('/up')));
    seen(String(c.Close()));
    seen(c.MakeDir('/x') + ' ' + LastError);
  )";
  ScriptRun run = RunWithFolderClient(source);
  // Checked first so that a script that threw shows its error text instead of only a shorter list
  // of seen lines.
  ASSERT_EQ(run.outcome.kind, script::ScriptOutcome::Kind::Ok) << run.outcome.text;
  // One entry per seen() call, in order. Writing opts.UploadPolicy shows up as "1" through
  // c.Options, so the record is live and not a copy. Assigning { DownloadPolicy: 3 } gives "3 1":
  // fields that are not named keep their earlier values. A missing path is still a valid answer,
  // "true false", with an empty name and size 0.
  EXPECT_EQ(run.seen, (std::vector<std::string>{
                          "0 true 3 \"\"",
                          "0 client is not connected: call Connect first",
                          "true",
                          "1",
                          "true",
                          "true",
                          "true true a.txt FILE 5",
                          "true false true 0",
                          "1 /up/a.txt FILE true",
                          "3 1",
                          "true",
                          "true",
                          "false",
                          "true",
                          "false client is closed: create a new client to connect again",
                      }));
  // The remote folder name is kept below the target, so /up/a.txt lands in back/up/a.txt.
  EXPECT_EQ(ReadFile(local_dir.path() / "back/up/a.txt"), "hello");
  // The wildcard and the plain path both send the same a.txt. With AlwaysOverwrite the second
  // upload replaces the first, so it counts as 2 uploaded and 0 skipped.
  EXPECT_EQ(run.record.UploadedFiles, 2);
  EXPECT_EQ(run.record.SkippedUploads, 0);
  EXPECT_EQ(run.record.DownloadedFiles, 1);
}

}  // namespace
}  // namespace ombrix::testing

namespace ombrix::testing {
namespace {

// Walks one client through the checks in Connect: the empty bucket name is refused, then the plain
// http endpoint, until AllowPlainHttp lets it pass. A refused Connect does not use the client up,
// so the same object can be corrected and tried again. No server is started here, so the final
// true says only that the settings were accepted.
TEST(RemoteBindings, S3ClientIsRegisteredWithItsConnectionFields) {
  ScriptRun run = RunWithFolderClient(R"(
    var s = new S3Client();
    seen([JSON.stringify(s.Region), JSON.stringify(s.Endpoint), s.AllowPlainHttp, s.UseMetadataWhenListing,
          s.Options.AdjustTimeOnUpload].join(' '));
    s.APIKeyID = 'AKID'; s.APIKeySecret = 'SECRET'; s.Region = 'eu-west-1'; s.Bucket = '';
    seen(s.Connect() + ' ' + LastError);
    s.Bucket = 'b'; s.Endpoint = 'http://s3.example.com';
    seen(s.Connect() + ' ' + LastError);
    s.AllowPlainHttp = true;
    seen(String(s.Connect()));
    seen(String(s.Close()));
  )");
  ASSERT_EQ(run.outcome.kind, script::ScriptOutcome::Kind::Ok) << run.outcome.text;
  EXPECT_EQ(run.seen,
            (std::vector<std::string>{
                "\"\" \"\" false false true",
                "false bucket name is empty",
                "false endpoint [http://s3.example.com] is plain http to a host that is not loopback: use "
                "https, or allow plain http explicitly",
                "true",
                "true",
            }));
}

// The first key holds a space and an exclamation mark, which base64 does not have, so Connect
// refuses it before any request matters; a well-formed key is then enough. RenDir is called while
// connected, so its false comes from the operation being unsupported and not from a missing
// connection.
TEST(RemoteBindings, AzureClientIsRegisteredWithItsConnectionFields) {
  ScriptRun run = RunWithFolderClient(R"(
    var a = new AzureClient();
    seen([JSON.stringify(a.Container), JSON.stringify(a.AccountKeyFromSecret), JSON.stringify(a.Endpoint),
          a.UseMetadataWhenListing, a.Options.AdjustTimeOnUpload].join(' '));
    a.AccountName = 'acct'; a.Container = 'box'; a.AccountKey = 'not base64!';
    seen(a.Connect() + ' ' + LastError);
    a.AccountKey = 'a2V5';
    seen(String(a.Connect()));
    seen(String(a.RenDir('/x', '/y')) + ' ' + LastError);
    seen(String(a.Close()));
  )");
  ASSERT_EQ(run.outcome.kind, script::ScriptOutcome::Kind::Ok) << run.outcome.text;
  EXPECT_EQ(run.seen, (std::vector<std::string>{
                          "\"\" \"\" \"\" false true",
                          "false the account key is not valid base64",
                          "true",
                          "false Azure does not support renaming directories",
                          "true",
                      }));
}

TEST(RemoteBindings, GCSClientIsRegisteredWithItsConnectionFields) {
  TempDir dir;
  // Well-formed JSON with an unknown type, so the failure comes from the type check and not from
  // parsing or a missing file. The error quotes the type.
  dir.Write("not-credentials.json", "{\"type\": \"nonsense\"}");
  // User credentials: made without contacting their token endpoint.
  dir.Write("user.json", R"({"type": "authorized_user", "client_id": "c", "client_secret": "s",
                             "refresh_token": "r", "token_uri": "http://127.0.0.1:9/token"})");
  ScriptRun run = RunWithFolderClient("var DIR = " + Json(dir.path().string()).dump() + R"(;
    var g = new GCSClient();
    seen([JSON.stringify(g.Bucket), JSON.stringify(g.CredentialsFile), JSON.stringify(g.Endpoint),
          g.UseMetadataWhenListing, g.Options.AdjustTimeOnUpload].join(' '));
    g.Bucket = 'box'; g.Endpoint = 'http://127.0.0.1:9'; g.CredentialsFile = DIR + '/not-credentials.json';
    seen(g.Connect() + ' ' + LastError);
    g.CredentialsFile = DIR + '/user.json';
    seen(String(g.Connect()));
    seen(String(g.Close()));
  )");
  ASSERT_EQ(run.outcome.kind, script::ScriptOutcome::Kind::Ok) << run.outcome.text;
  EXPECT_EQ(run.seen, (std::vector<std::string>{
                          "\"\" \"\" \"\" false true",
                          "false the credentials file: unsupported credentials type [nonsense]",
                          "true",
                          "true",
                      }));
  // A failed Connect also writes to the job log, with the LastError text in parentheses after the
  // bucket. The fixed index means that one line comes before it; logging more ahead of the failure
  // would shift it.
  EXPECT_EQ(run.record.LogTail[1],
            "ERROR: Could acquire credentials for GCS:box (the credentials file: unsupported "
            "credentials type [nonsense])");
}

}  // namespace
}  // namespace ombrix::testing

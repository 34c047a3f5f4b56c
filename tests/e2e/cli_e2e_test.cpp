#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "core/crypto.h"
#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

// Each test gets its own configuration root (XDG_CONFIG_DIRS) and working folder.
class Cli : public ::testing::Test {
 protected:
  fs::path ConfigDir() const { return root.path() / "xdg" / "Quendrall" / "OMBRIXv1"; }

  ProcessResult Ombrix(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), testing::OmbrixBinary());
    env.emplace("XDG_CONFIG_DIRS", (root.path() / "xdg").string());
    env.emplace("ZELQO_PARAMS", "");
    env.emplace("ZELQO_FILE", "");
    return testing::RunProcess(args, root.path(), env);
  }

  std::vector<std::string> JobLogs() const {
    std::vector<std::string> out;
    if (!fs::exists(ConfigDir() / "logs" / "jobs")) return out;
    for (const auto& e : fs::directory_iterator(ConfigDir() / "logs" / "jobs"))
      out.push_back(testing::ReadFile(e.path()));
    return out;
  }

  testing::TempDir root;
};

TEST_F(Cli, InfoPrintsThreeExactLines) {
  ProcessResult r = Ombrix({"info"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex("Quendrall Ombrix!\nVersion:     \\d+\\.\\d+\\.\\d+\r\nBuilt on:    "
                                         "\\d{4}-\\d{2}-\\d{2}_\\d{2}:\\d{2}:\\d{2}\r\n")))
      << r.out;
}

TEST_F(Cli, RunWritesTheJobLogAndExitsZero) {
  root.Write("job.js", "setTimeout(function () { Log('later'); }, 200);");
  ProcessResult r = Ombrix({"run", "-f", "job.js", "-p", R"([{"name":"a","value":"1"}])"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(JobLogs().size(), 1u);
  std::string log = JobLogs()[0];
  for (const char* piece :
       {"\"jobType\": \"\"", "\"runBy\": \"shell\"", "\"queued\": \"0001-01-01T00:00:00Z\"",
        "\"jobStatusString\": \"Done\"", "\"later\""}) {
    EXPECT_NE(log.find(piece), std::string::npos) << piece << "\n" << log;
  }
}

TEST_F(Cli, RunWithoutAFileMarksAnEmptyJobDone) {
  EXPECT_EQ(Ombrix({"run"}).exit_code, 0);
  ASSERT_EQ(JobLogs().size(), 1u);
  EXPECT_NE(JobLogs()[0].find("\"jobStatus\": 100"), std::string::npos);
}

TEST_F(Cli, CrashesPrintTheCleanedLinesAndExitOne) {
  root.Write("job.js", "var a = 1;\n\nthrow new Error(\"a.b\");\n");
  ProcessResult r = Ombrix({"run", "--file", "job.js"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "## CRASH - STACK TRACE ##\nError: ab at jobjs:3:7\n");
  ASSERT_EQ(JobLogs().size(), 1u);
  EXPECT_NE(JobLogs()[0].find("\"stackTrace\": [\n    \"Error: ab at jobjs:3:7\"\n  ]"), std::string::npos);

  ProcessResult bad_params = Ombrix({"run", "-f", "job.js", "-p", "{nope"});
  EXPECT_EQ(bad_params.exit_code, 1);
  EXPECT_EQ(bad_params.out, "");
  EXPECT_EQ(JobLogs().size(), 1u);  // no record, no job log
}

TEST_F(Cli, EncryptedExportsRunWithTheExportPassphrase) {
  const std::string script = "Log('decrypted');";
  root.Write("job.eombrixjs", Base64Encode(AesGcmSeal(Sha256("Quendrall-Ombrix!-Export-Key-2022#"), script)));
  EXPECT_EQ(Ombrix({"run", "-f", "job.eombrixjs"}).exit_code, 0);
  root.Write("own.eombrixjs", Base64Encode(AesGcmSeal(Sha256("site passphrase"), script)));
  EXPECT_EQ(Ombrix({"run", "-f", "own.eombrixjs"}, {{"ZELQO_EXPORTPASSPHRASE", "site passphrase"}}).exit_code,
            0);
  EXPECT_EQ(Ombrix({"run", "-f", "own.eombrixjs"}).exit_code, 1);
  root.Write("junk.evelkor", "***not base64***");
  ProcessResult junk = Ombrix({"run", "-f", "junk.evelkor"});
  EXPECT_EQ(junk.exit_code, 1);
  EXPECT_NE(junk.out.find("## CRASH - STACK TRACE ##"), std::string::npos);
}

TEST_F(Cli, SettingsComeFromFlagThenEnvironmentThenConfigFile) {
  // The script name shows which setting won: each file crashes with its own name.
  root.Write("flag.js", "throw 1");
  root.Write("env.js", "throw 1");
  root.Write("file.js", "throw 1");
  fs::create_directories(ConfigDir());
  std::ofstream(ConfigDir() / ".ombrix.yaml") << "file: file.js\n";
  std::string config_line = "Using config file: " + (ConfigDir() / ".ombrix.yaml").string() + "\n";

  ProcessResult from_file = Ombrix({"run"});
  EXPECT_EQ(from_file.out.rfind(config_line, 0), 0u) << from_file.out;
  EXPECT_NE(from_file.out.find("filejs"), std::string::npos);
  EXPECT_NE(Ombrix({"run"}, {{"ZELQO_FILE", "env.js"}}).out.find("envjs"), std::string::npos);
  EXPECT_NE(Ombrix({"run", "-f", "flag.js"}, {{"ZELQO_FILE", "env.js"}}).out.find("flagjs"),
            std::string::npos);

  ProcessResult missing = Ombrix({"run", "--config", "missing.yaml", "-f", "flag.js"});
  EXPECT_EQ(missing.out.find("Using config file"), std::string::npos);
  EXPECT_NE(missing.out.find("flagjs"), std::string::npos);
  root.Write("other.json", R"({"file": "env.js"})");
  EXPECT_NE(Ombrix({"run", "--config", "other.json"}).out.find("envjs"), std::string::npos);

  EXPECT_EQ(Ombrix({"run"}, {{"ZELQO_PARAMS", "[oops"}}).exit_code, 1);
}

TEST_F(Cli, CommandLineErrorsExitOneAndRepeatTheError) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"bogus"}, {"run", "--nope"}, {"info", "-x"}}) {
    ProcessResult r = Ombrix(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_FALSE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
  ProcessResult help = Ombrix({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"Run a Quendrall Ombrix! script", "Starts Quendrall Ombrix! Web Service",
        "Attempts to start a job by script ID via REST API", "Displays some information about Ombrix!"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST_F(Cli, FormerConfigFolderIsMovedUnlessTheNewOneExists) {
  fs::path vendor = root.path() / "xdg" / "Quendrall";
  fs::create_directories(vendor / "SKORRELv1" / "cfg");
  // Writing the completion scripts and man pages (while building) moves nothing.
  EXPECT_EQ(Ombrix({"completion", "bash"}).exit_code, 0);
  EXPECT_EQ(Ombrix({"manpages", (root.path() / "man").string()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(root.path() / "man" / "ombrix-serve.1"));
  EXPECT_FALSE(fs::exists(vendor / "OMBRIXv1"));
  EXPECT_EQ(Ombrix({"info"}).exit_code, 0);
  EXPECT_TRUE(fs::is_directory(vendor / "OMBRIXv1" / "cfg"));
  EXPECT_FALSE(fs::exists(vendor / "SKORRELv1"));

  fs::create_directories(vendor / "SKORRELv1");
  ProcessResult r = Ombrix({"info", "--bogus-flag-never-parsed"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("Could not rename cfg dir: ", 0), 0u);
  EXPECT_NE(
      r.out.find("\nPlease rename \"SKORRELv1\" folder in your %AppData% path to \"OMBRIXv1\" manually\n"),
      std::string::npos);
  EXPECT_TRUE(fs::is_directory(vendor / "OMBRIXv1" / "cfg"));  // nothing replaced
}

TEST_F(Cli, StartChecksItsArgumentsAndReportsUnreachableServices) {
  const std::string help_line = "Invoke \"ombrix.exe start --help\" to learn more.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"start", "-a", "KEY"}, "The \"scriptid\" parameter is mandatory.\n" + help_line},
      {{"start", "-s", "S"}, "The \"apikey\" parameter is mandatory.\n" + help_line},
      {{"start", "-s", "S", "-a", "K", "--params", "{bad"},
       "Incorrect JSON format of the \"params\" field.\n" + help_line},
  };
  for (const Case& c : cases) {
    ProcessResult r = Ombrix(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
  }
  ProcessResult down = Ombrix({"start", "-s", "S", "-a", "K", "--host", "127.0.0.1:1"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out.rfind("Something went wrong with the http(s) request:\n", 0), 0u) << down.out;
  EXPECT_GT(down.out.size(), std::string("Something went wrong with the http(s) request:\n").size());
}

// The `jobheap` setting bounds every job's memory; a job that reaches it crashes with
// the out-of-memory line, and a setting that is no size of at least 16M is refused.
TEST_F(Cli, TheJobHeapSettingBoundsEveryJob) {
  root.Write("hog.js", "var a = []; while (a.length < 20e6) a.push(a.length);");
  ProcessResult r = Ombrix({"run", "-f", "hog.js"}, {{"ZELQO_JOBHEAP", "16M"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "## CRASH - STACK TRACE ##\nout of memory: the job reached its heap limit of 16 MiB\n");
  for (const char* bad : {"1K", "lots", "-64M"}) {
    ProcessResult refused = Ombrix({"run", "-f", "hog.js"}, {{"ZELQO_JOBHEAP", bad}});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_EQ(refused.out,
              std::string("Invalid jobheap setting: ") + bad + " (a size of at least 16M, such as 64M)\n");
  }
  EXPECT_EQ(JobLogs().size(), 1u);  // a refused setting runs no job
}

// The `twiliourl` setting is the base address SMS requests go to (the stand-in of
// tests/library/notify_stand_in.py here); an address with more than scheme, host and
// port is refused before any job runs.
TEST_F(Cli, TheTwilioUrlSettingDirectsSms) {
  const fs::path port_file = root.path() / "port", requests = root.path() / "requests.jsonl";
  testing::BackgroundProcess stand_in(
      {"/usr/bin/python3", OMBRIX_NOTIFY_STAND_IN, port_file.string(), requests.string()}, root.path());
  for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string base = "http://127.0.0.1:" + testing::ReadFile(port_file);
  root.Write(
      "sms.js",
      "if (!SendSMSViaTwilio('AC0123456789abcdef0123456789abcdef', 'tw-Secret-Token-42', '+15005550001',"
      " '+15005550006', 'done')) throw new Error(LastError);");
  ProcessResult sent = Ombrix({"run", "-f", "sms.js"}, {{"ZELQO_TWILIOURL", base + "/"}});
  EXPECT_EQ(sent.exit_code, 0) << sent.out;
  EXPECT_NE(testing::ReadFile(requests).find(
                "/2010-04-01/Accounts/AC0123456789abcdef0123456789abcdef/Messages.json"),
            std::string::npos);
  for (const std::string& bad :
       std::vector<std::string>{"api.twilio.com", base + "/2010-04-01", "ftp://127.0.0.1"}) {
    ProcessResult refused = Ombrix({"run", "-f", "sms.js"}, {{"ZELQO_TWILIOURL", bad}});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_EQ(refused.out, "Invalid twiliourl setting: " + bad +
                               " (scheme, host and optional port, such as https://api.twilio.com)\n");
  }
  EXPECT_EQ(JobLogs().size(), 1u);  // a refused setting runs no job
}

// SIGINT and SIGTERM halt a `run` job the normal way: the program it waits for in Run
// ends with its process group, the job is recorded Halted with its job log, exit code 1.
TEST_F(Cli, RunHaltsTheJobOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    testing::TempDir work;
    fs::path program = work.Write("program.sh", "#!/bin/sh\nsleep 300 &\necho $! > \"" +
                                                    (work.path() / "child").string() + "\"\nwait\n");
    fs::permissions(program, fs::perms::owner_all);
    work.Write("job.js", "Log('started'); Run('" + program.string() + "'); while (true) {}");
    fs::path xdg = work.path() / "xdg";
    ::setenv("XDG_CONFIG_DIRS", xdg.c_str(), 1);
    ::setenv("ZELQO_FILE", "", 1);
    ::setenv("ZELQO_PARAMS", "", 1);
    testing::BackgroundProcess run({testing::OmbrixBinary(), "run", "-f", "job.js"}, work.path());
    for (const char* name : {"XDG_CONFIG_DIRS", "ZELQO_FILE", "ZELQO_PARAMS"}) ::unsetenv(name);
    std::string child;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until && !child.ends_with('\n');) {
      child = testing::ReadFile(work.path() / "child");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(child.ends_with('\n'));
    int status = run.Kill(signal);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    fs::path logs = xdg / "Quendrall" / "OMBRIXv1" / "logs" / "jobs";
    ASSERT_TRUE(fs::exists(logs));
    std::vector<std::string> job_logs;
    for (const auto& e : fs::directory_iterator(logs)) job_logs.push_back(testing::ReadFile(e.path()));
    ASSERT_EQ(job_logs.size(), 1u);
    EXPECT_NE(job_logs[0].find("\"jobStatusString\": \"Halted\""), std::string::npos) << job_logs[0];
    std::string stat = testing::ReadFile("/proc/" + child.substr(0, child.size() - 1) + "/stat");
    std::size_t paren = stat.rfind(')');
    bool gone = paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
    EXPECT_TRUE(gone) << "the program's child outlived the halt: " << stat;
    if (!gone) ::kill(std::stoi(child), SIGKILL);
  }
}

}  // namespace
}  // namespace ombrix

// The shell completion and the man pages, written from the program's own command table:
// they name every command and flag, bash and zsh accept the scripts, bash completes
// with them, and groff and man render the pages without a warning.
#include "cli/shell_docs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cli/commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ombrix::cli {
namespace {

namespace fs = std::filesystem;
using testing::RunProcess;

class ShellDocsTest : public ::testing::Test {
 protected:
  // The variable has to go before CommandTable() runs: the table holds default paths as text, and
  // a test below expects one under /etc/xdg, the standard fallback when XDG_CONFIG_DIRS is unset.
  static void SetUpTestSuite() {
    ::unsetenv("XDG_CONFIG_DIRS");
    table_ = new CommandTableDoc(CommandTable());
  }
  static void TearDownTestSuite() { delete table_; }

  // The temporary stream closes at the end of its statement, so the file is complete on disk
  // before a child process is given its path.
  fs::path Write(const std::string& name, const std::string& text) {
    fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // Every name of every flag, with the command it belongs to ("" for global flags).
  static std::vector<std::pair<std::string, std::string>> AllFlagNames() {
    std::vector<std::pair<std::string, std::string>> names;
    // A flag with both forms yields two entries; an empty short name is left out, since there
    // would be no word to look for.
    auto add = [&](const std::string& command, const std::vector<FlagDoc>& flags) {
      for (const FlagDoc& f : flags) {
        names.emplace_back(command, f.long_name);
        if (!f.short_name.empty()) names.emplace_back(command, f.short_name);
      }
    };
    add("", table_->global_flags);
    for (const CommandDoc& c : table_->commands) add(c.name, c.flags);
    return names;
  }
  // Finds a whole word, with '-' counted as part of words, which \b would not do. So "-p" is not
  // found inside "--port", because another '-' stands before it. Only hyphens are escaped: a word
  // with other regex metacharacters would be read as a pattern.
  static bool HasWord(const std::string& text, const std::string& word) {
    return std::regex_search(
        text, std::regex("(^|[^-\\w])" + std::regex_replace(word, std::regex("-"), "\\-") + "($|[^-\\w])"));
  }

  // Built once for the suite and only read by the tests, so they don't depend on their order; dir_
  // is new for each test.
  static CommandTableDoc* table_;
  testing::TempDir dir_;
};

CommandTableDoc* ShellDocsTest::table_ = nullptr;

TEST_F(ShellDocsTest, TheTableIsTheProgramsCommandTable) {
  std::vector<std::string> names;
  for (const CommandDoc& c : table_->commands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"run", "serve", "start", "info"}));
  EXPECT_EQ(table_->commands[0].summary, "Run a Quendrall Ombrix! script");
  EXPECT_EQ(table_->commands[1].flags.size(), 14u);
  EXPECT_EQ(table_->commands[1].flags[2].default_text, "/etc/xdg/Quendrall/OMBRIXv1/certs/server.crt");
  EXPECT_TRUE(table_->commands[1].flags[2].names_file);
}

TEST_F(ShellDocsTest, CompletionScriptsNameEveryCommandAndFlagAndParse) {
  struct Shell {
    std::string name;
    std::string script;
  };
  for (const Shell& shell : {Shell{"bash", BashCompletion(*table_)}, Shell{"zsh", ZshCompletion(*table_)}}) {
    for (const CommandDoc& c : table_->commands) {
      EXPECT_TRUE(HasWord(shell.script, c.name)) << shell.name << c.name;
    }
    for (const auto& [command, flag] : AllFlagNames()) {
      EXPECT_TRUE(HasWord(shell.script, flag)) << shell.name << " " << command << " " << flag;
    }
    fs::path file = Write("_ombrix." + shell.name, shell.script);
    // With -n the shell parses the script without running it, so this checks syntax alone.
    auto checked = RunProcess({shell.name, "-n", file.string()}, dir_.path());
    EXPECT_EQ(checked.exit_code, 0) << shell.name << ": " << checked.err << "\n" << shell.script;
    EXPECT_EQ(checked.err, "") << shell.name;
  }
}

TEST_F(ShellDocsTest, BashCompletesCommandsFlagsAndFiles) {
  fs::path script = Write("ombrix.bash", BashCompletion(*table_));
  // The only file that "jo" can complete to. The shell below runs with dir_ as its working
  // directory, so file completion looks here.
  Write("job.js", "");
  struct Case {
    std::string line;  // the words typed, the last one being completed
    std::vector<std::string> expected;
  };
  // A trailing '' stands for an empty word under the cursor, as after typing a space. The expected
  // words are in the order that sort prints them.
  const Case cases[] = {
      {"ombrix ''", {"help", "info", "run", "serve", "start"}},
      {"ombrix s", {"serve", "start"}},
      {"ombrix serve --p", {"--port", "--proxed"}},
      {"ombrix run -", {"--config", "--file", "--help", "--params", "-f", "-h", "-p"}},
      {"ombrix --config x.yaml start --",
       {"--apikey", "--config", "--help", "--host", "--insecure", "--params", "--scriptid"}},
      {"ombrix run --file jo", {"job.js"}},
      {"ombrix serve --port ''", {}},
      {"ombrix help ''", {"help", "info", "run", "serve", "start"}},
      {"ombrix info --", {"--config", "--help"}},
  };
  for (const Case& c : cases) {
    // Sets by hand what bash sets on a Tab press, then calls the completion function directly.
    // "ombrix serve --p" makes three words, so COMP_CWORD is 2, the index of the last one.
    std::string program = "source " + script.string() + "; COMP_WORDS=(" + c.line +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ombrix; "
                          "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    auto run = RunProcess({"bash", "-c", program}, dir_.path());
    ASSERT_EQ(run.exit_code, 0) << c.line << ": " << run.err;
    std::vector<std::string> got;
    std::istringstream lines(run.out);
    // With an empty COMPREPLY printf still prints one blank line; skipping it lets "no
    // completions" compare equal to an empty list.
    for (std::string word; std::getline(lines, word);)
      if (!word.empty()) got.push_back(word);
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

TEST_F(ShellDocsTest, ManPagesCoverEveryCommandAndRenderWithoutWarnings) {
  auto pages = ManPages(*table_, "1.2.3", "2026-01-02");
  std::vector<std::string> names;
  for (const auto& [name, text] : pages) names.push_back(name);
  // The names come in byte order: '-' (0x2D) sorts before '.' (0x2E), which puts ombrix.1 last.
  EXPECT_EQ(names, (std::vector<std::string>{"ombrix-info.1", "ombrix-run.1", "ombrix-serve.1",
                                             "ombrix-start.1", "ombrix.1"}));
  for (const auto& [name, text] : pages) {
    fs::path file = Write(name, text);
    // -ww turns on all warnings and -z drops the rendered page, so what is left to check is the
    // diagnostics.
    auto groff = RunProcess({"groff", "-man", "-Tutf8", "-ww", "-z", file.string()}, dir_.path());
    EXPECT_EQ(groff.exit_code, 0) << name;
    EXPECT_EQ(groff.err, "") << name << "\n" << text;
    auto man = RunProcess({"env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings", "-l", file.string()},
                          dir_.path());
    EXPECT_EQ(man.exit_code, 0) << name;
    EXPECT_EQ(man.err, "") << name;
    EXPECT_NE(man.out.find("1.2.3"), std::string::npos) << name;
    // Cuts the 7 characters of "ombrix-" and the 2 of ".1": "ombrix-run.1" has 12 characters and
    // leaves 3, "run". The main page has no command, so it is checked for the global flags alone.
    std::string command = name == "ombrix.1" ? "" : name.substr(7, name.size() - 9);
    for (const auto& [owner, flag] : AllFlagNames()) {
      if (owner.empty() || owner == command) {
        EXPECT_TRUE(HasWord(man.out, flag)) << name << " " << flag;
      }
    }
    if (command.empty()) {
      for (const CommandDoc& c : table_->commands) {
        EXPECT_TRUE(HasWord(man.out, "ombrix-" + c.name)) << c.name;
      }
    }
  }
  // The long description of `start` keeps its three lines.
  auto start = RunProcess(
      {"env", "MANWIDTH=200", "man", "-l", Write("s.1", pages["ombrix-start.1"]).string()}, dir_.path());
  // At a width of 200 the renderer has no need to wrap here, so the newline in the searched text
  // comes from the description itself.
  EXPECT_NE(start.out.find("script ID. It also supports optional parameters (see documentation\n"),
            std::string::npos)
      << start.out;
}

}  // namespace
}  // namespace ombrix::cli

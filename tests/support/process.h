// Runs the ombrix executable as a child process, the way users and CI do.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Spawns a child with a merged environment, waits for it to end, then returns its exit code and
// both output streams. Output goes to files in a TempDir rather than pipes, so a child that prints
// a lot can't block on a full pipe while the parent waits. The wait has no time limit.
extern char** environ;

namespace ombrix::testing {

struct ProcessResult {
  // Stays -1 when the child could not be spawned.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The binary under test: $OMBRIX_BIN, set by CTest.
inline std::string OmbrixBinary() {
  const char* bin = std::getenv("OMBRIX_BIN");
  return bin ? bin : "ombrix";
}

// Runs `args` in `cwd` with the current environment plus `env` (an empty value
// removes a variable). Standard input is empty.
inline ProcessResult RunProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                const std::map<std::string, std::string>& env = {}) {
  TempDir io;
  std::filesystem::path out = io.path() / "out", err = io.path() / "err";
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_text is complete: growing the vector could move its strings
  // and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  ProcessResult result;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read before `io` goes out of scope, which deletes both files.
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

}  // namespace ombrix::testing

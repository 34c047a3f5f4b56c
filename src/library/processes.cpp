#include "library/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "script/reporting.h"

extern char** environ;

namespace ombrix::library {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Owns the posix_spawn attribute objects for one start.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool own_session) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets, log files and listeners of the service stay out of the program.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    posix_spawnattr_init(&attr_);
    // The service blocks and ignores signals for its own use; the program starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A program of its own session gets no terminal signals meant for this process.
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Started {
  pid_t pid = -1;
  std::string error;  // why it did not start; empty when it did
};

Started Start(const CommandLine& command, bool own_session) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup(own_session);
  Started started;
  int err = posix_spawnp(&started.pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
  if (err == 0) return started;
  bool searched = command.program.find('/') == std::string::npos;
  std::string reason = err == ENOENT && searched ? "executable file not found in $PATH" : std::strerror(err);
  started.error = "exec: \"" + command.program + "\": " + reason;
  return started;
}

// "exit status N", "signal: killed", or empty for a clean exit.
std::string DescribeEnd(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown process status " + std::to_string(status);
}

std::string RunToEnd(const CommandLine& command) {
  Started started = Start(command, false);
  if (!started.error.empty()) return started.error;
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0) {
    if (errno != EINTR) return "waiting for \"" + command.program + "\": " + std::strerror(errno);
  }
  return DescribeEnd(status);
}

// Waits for exactly this child (never for any other) so that it leaves no zombie.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child lingers as a zombie until this process ends.
  }
}

std::string StartDetached(const CommandLine& command) {
  Started started = Start(command, true);
  if (started.error.empty()) ReapInBackground(started.pid);
  return started.error;
}

bool Execute(script::JobContext& job, const std::optional<std::string>& command_line,
             const std::string& method, bool wait) {
  if (!command_line || command_line->empty()) return false;
  script::Operation op(job, method, script::Latency::AfterStatus);
  std::optional<CommandLine> command = SplitCommandLine(*command_line);
  if (!command) return false;
  std::string params = BracketedArguments(command->arguments);
  op.With("exe", command->program).With("params", params);
  op.Console("~~ " + method + " " + command->program + " " + params);
  std::string error = wait ? RunToEnd(*command) : StartDetached(*command);
  if (!error.empty()) return op.Fail(500, error);
  return op.Succeed("External process executed");
}

}  // namespace

std::optional<CommandLine> SplitCommandLine(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsQuote(c)) {
      std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        ++i;  // an unpartnered quote only separates
        continue;
      }
      std::size_t from = c == '"' ? i + 1 : i, to = c == '"' ? close : close + 1;
      tokens.emplace_back(text.substr(from, to - from));
      i = close + 1;
    } else if (IsBlank(c)) {
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !IsBlank(text[end]) && !IsQuote(text[end])) ++end;
      tokens.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  if (tokens.empty()) return std::nullopt;
  CommandLine command{std::move(tokens.front()), {}};
  command.arguments.assign(std::make_move_iterator(tokens.begin() + 1),
                           std::make_move_iterator(tokens.end()));
  return command;
}

std::string BracketedArguments(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) out += (i ? " " : "") + arguments[i];
  return out + "]";
}

bool Run(script::JobContext& job, const std::optional<std::string>& command_line) {
  return Execute(job, command_line, "RUN", true);
}

bool RunAsync(script::JobContext& job, const std::optional<std::string>& command_line) {
  return Execute(job, command_line, "RUNASYNC", false);
}

}  // namespace ombrix::library

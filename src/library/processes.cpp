#include "library/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/job_record.h"
#include "script/reporting.h"

extern char** environ;

namespace ombrix::library {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often Run looks whether its program ended or the job was halted when the system
// offers no process descriptor to wait on (Linux before 5.3).
constexpr std::chrono::milliseconds kRunPollPeriod{20};

// A descriptor that becomes readable when the child ends, or -1.
class ProcessFd {
 public:
  explicit ProcessFd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessFd() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Owns the posix_spawn attribute objects for one start.
class SpawnSetup {
 public:
  enum class Group { kOwn, kSession };

  explicit SpawnSetup(Group group) {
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
    // A program of its own session gets no terminal signals meant for this process; a
    // waited-for program leads a process group of its own, so that a halt reaches
    // everything it started.
    if (group == Group::kSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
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

Started Start(const CommandLine& command, SpawnSetup::Group group) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup(group);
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

// True once the child has ended; it stays a zombie (its pid, and so its process group
// ID, cannot be reused) until it is reaped.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Waits until the child has ended or `until` has passed; true when it ended.
bool WaitForEnd(pid_t pid, int pid_fd, SteadyClock::time_point until) {
  for (;;) {
    if (HasEnded(pid)) return true;
    auto now = SteadyClock::now();
    if (now >= until) return false;
    if (pid_fd < 0) {
      std::this_thread::sleep_for(kRunPollPeriod);
      continue;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    pollfd ended{pid_fd, POLLIN, 0};
    poll(&ended, 1, static_cast<int>(left.count()));
  }
}

// Ends the child's whole process group: TERM, and after the grace period (or as soon
// as the child itself has ended) KILL for whatever is left of the group.
void EndProcessGroup(pid_t pid, int pid_fd) {
  ::kill(-pid, SIGTERM);
  WaitForEnd(pid, pid_fd, SteadyClock::now() + kRunHaltGrace);
  ::kill(-pid, SIGKILL);
}

std::string RunToEnd(script::JobContext& job, const CommandLine& command) {
  Started started = Start(command, SpawnSetup::Group::kOwn);
  if (!started.error.empty()) return started.error;
  std::string halted;
  ProcessFd pid_fd(started.pid);
  bool woken_by_halt = false;
  while (!HasEnded(started.pid)) {
    // A halt or the service's shutdown does not wait for the program.
    if (woken_by_halt || job.Process().HaltRequested(job.BoundJobID())) {
      EndProcessGroup(started.pid, pid_fd.get());
      halted = kHaltSignalText;
      break;
    }
    // Wakes when the program ends or the job is halted, whichever comes first.
    auto until = SteadyClock::now() + (pid_fd.get() < 0 ? kRunPollPeriod : std::chrono::milliseconds(1000));
    woken_by_halt = job.WaitUnlessHalted(until, pid_fd.get()) == script::JobContext::Wake::Halted;
  }
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0) {
    if (errno != EINTR) return "waiting for \"" + command.program + "\": " + std::strerror(errno);
  }
  return halted.empty() ? DescribeEnd(status) : halted;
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
  Started started = Start(command, SpawnSetup::Group::kSession);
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
  std::string error = wait ? RunToEnd(job, *command) : StartDetached(*command);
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

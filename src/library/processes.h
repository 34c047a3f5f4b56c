// Running other programs of the host from scripts: `Run` starts a program and waits for
// it, `RunAsync` starts it and goes on. Programs are started directly (never through a
// shell), found through PATH when named without a folder, with their standard streams
// on /dev/null and no other descriptor of this process.
//
// Thread-safety: the script functions run on the job's script thread; SplitCommandLine
// is a pure function.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/job_context.h"

namespace ombrix::library {

// How long a halted Run gives its program to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kRunHaltGrace{2};

struct CommandLine {
  std::string program;
  std::vector<std::string> arguments;
};

// Splits `text` into tokens, left to right. A token is a run of characters that are
// neither white space nor quotes, or a span from a double quote to the next double
// quote, or from a single quote to the next single quote. Everything else (white space,
// a quote without a closing partner) separates tokens and is dropped. Double-quoted
// tokens lose their quotes; single-quoted tokens keep them. The first token is the
// program. Returns nullopt when there is no token.
std::optional<CommandLine> SplitCommandLine(std::string_view text);

// The argument list as consoles and logs show it: "[a b c]", "[]" when empty.
std::string BracketedArguments(const std::vector<std::string>& arguments);

// Runs the program of `command_line` in a process group of its own and waits until it
// ends. True when it started and exited with code 0; otherwise LastError is "exit
// status N" or the reason it could not start. Undefined, null, empty or blank command
// lines return false without a report.
//
// A halt of the job, or the service's shutdown, ends the wait within 20 ms:
// the program's whole process group gets SIGTERM, then SIGKILL after kRunHaltGrace (or
// as soon as the program itself has ended), and Run fails with the halt text.
bool Run(script::JobContext& job, const std::optional<std::string>& command_line);

// Starts the program of `command_line` in a session of its own and returns at once; true
// when it started. The program outlives halts and the end of the job; it is reaped in the
// background so that it never lingers as a zombie.
bool RunAsync(script::JobContext& job, const std::optional<std::string>& command_line);

}  // namespace ombrix::library

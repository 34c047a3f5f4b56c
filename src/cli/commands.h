// The command table: `run`, `serve` (also the bare program name), `start` and `info`,
// the global --config flag, and the process start that precedes them.
#pragma once

#include "cli/shell_docs.h"

namespace ombrix::cli {

// The command table for the shell completion and the man pages, with the defaults that
// follow from the configuration directory of this process's environment.
CommandTableDoc CommandTable();

// Runs the program with its command line; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace ombrix::cli

// The command table: `run`, `serve` (also the bare program name), `start` and `info`,
// the global --config flag, and the process start that precedes them.
#pragma once

namespace ombrix::cli {

// Runs the program with its command line; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace ombrix::cli

/*
 * Passes the process arguments to ombrix::cli::Main and returns its result as the exit status.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return ombrix::cli::Main(argc, argv); }

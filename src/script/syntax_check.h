// Compiling a source without running it, for the syntax checks of the job entry
// points. The checks share a few long-lived checking interpreters, each on a thread of
// its own: creating an engine context is most of what a fresh interpreter per check
// cost, and every job started through the API is checked first.
//
// Thread-safety: CheckSyntax may be called from any thread; checks are taken in arrival
// order by as many checking threads as processors (at least two). The checking threads
// start on first use and ShutdownEngine ends them.
#pragma once

#include <string>

#include "script/interpreter.h"

namespace ombrix::script {

// Ok, or Exception with the compile error's text (as Interpreter::Check), or
// InternalError when the engine could not check at all.
ScriptOutcome CheckSyntax(const std::string& script_name, const std::string& source);

// Ends the checking thread and its interpreter; called by ShutdownEngine.
void StopSyntaxChecker();

}  // namespace ombrix::script

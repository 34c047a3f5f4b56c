// The state that entry points, running jobs and the service share inside one process:
// the job registry, the halt-signal registry, the shutdown flag, the administrator
// tokens issued and those revoked. All start empty.
#pragma once

#include <string>

#include "core/halt_signals.h"
#include "core/job_registry.h"
#include "core/revoked_tokens.h"

namespace ombrix {

struct ProcessState {
  JobRegistry jobs;
  HaltRegistry halts;
  ShutdownFlag shutdown;
  RevokedTokens revoked;
  IssuedTokens issued;

  // The one halt test: the service is shutting down or this job's halt was requested.
  bool HaltRequested(const std::string& job_id) const {
    return shutdown.IsSet() || halts.Load(job_id).has_value();
  }
};

// The process-wide instance, created on first use (process start).
ProcessState& Process();

}  // namespace ombrix

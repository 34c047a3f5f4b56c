// `ombrix start`: asks a running service to start a stored script with an API key.
#pragma once

#include <string>

namespace ombrix::cli {

struct StartOptions {
  std::string script_id;
  std::string api_key;
  std::string host;    // host:port of the service
  std::string params;  // JSON array of parameters, may be empty
  // Trusted besides the system's authorities: the service's own certificate file.
  std::string service_certificate;
  bool insecure = false;  // skip certificate checks altogether (explicit opt-in)
};

// Sends the run-job request and prints the answer; returns the exit code.
int StartCommand(const StartOptions& options);

}  // namespace ombrix::cli

// What the two AMQP clients share when they report a call: its operation (no latency
// figure) and the text of a call made before Connect.
#pragma once

#include "script/job_context.h"
#include "script/reporting.h"

namespace ombrix::remote::amqp {

inline constexpr const char* kNotConnected = "not connected to an AMQP service";

inline script::Operation Op(script::JobContext& job, const char* method) {
  return script::Operation(job, method, script::Latency::None, job.BoundJobID());
}

}  // namespace ombrix::remote::amqp

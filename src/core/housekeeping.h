// Housekeeping of the service: the slow collector drops job records 24 hours after
// they ended and halt requests older than 60 seconds; the fast collector drops issued and
// revoked tokens whose claims expired and refreshes the job gauges. StartVehicles runs both
// and the version check, each on a thread of its own, until the returned handle goes.
//
// Thread-safety: the collectors only use the registries' own thread-safe operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/process_state.h"
#include "core/version_check.h"

namespace ombrix {

struct Housekeeping {
  ProcessState& process;
  // Receives the counts of jobs on hold (Queued, Starting) and running.
  std::function<void(std::int64_t on_hold, std::int64_t running)> publish_gauges;
  std::function<Clock::time_point()> now = Clock::now;
  // Sleeps unless stopped; false when stopped. Tests replace it.
  std::function<bool(std::chrono::milliseconds, const std::stop_token&)> sleep;
};

inline constexpr std::chrono::minutes kEndedJobRetention{1440};
inline constexpr std::chrono::seconds kHaltRequestRetention{60};

// One pass of each collector step.
void CollectEndedJobsAndHalts(const Housekeeping& h);
void CollectExpiredTokens(const Housekeeping& h);
void PublishJobGauges(const Housekeeping& h);

// Owns the housekeeping threads; destroying it stops and joins them.
class Vehicles {
 public:
  virtual ~Vehicles() = default;
};

std::unique_ptr<Vehicles> StartVehicles(Housekeeping housekeeping, VersionCheck& version_check);

}  // namespace ombrix

/*
 * Sweeps the process registries by first gathering entries and then removing the outdated ones by
 * key. StartVehicles runs the sweeps in loops that end when their sleep reports a stop. The
 * threads share one immutable Housekeeping, but it refers to the process state, and the version
 * check is captured by reference, so both must outlive the returned handle.
 */
#include "core/housekeeping.h"

#include <thread>
#include <vector>

namespace ombrix {
namespace {

using std::chrono::milliseconds;

class VehicleThreads final : public Vehicles {
 public:
  std::vector<std::jthread> threads;
  ~VehicleThreads() override {
    // Asks all threads to stop before the vector's destructor joins them one by one, so they wind
    // down side by side.
    for (auto& t : threads) t.request_stop();
  }
};

std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void CollectEndedJobsAndHalts(const Housekeeping& h) {
  Clock::time_point now = h.now();
  auto expired = [&](const JobInfoObj& job) {
    // A final job without an end time is kept. At exactly 24 hours a job goes, whereas a halt
    // request aged exactly 60 seconds stays.
    return IsFinal(job.Status) && job.Stopped && now - *job.Stopped >= kEndedJobRetention;
  };
  for (const JobInfoObj& job : h.process.jobs.Select(expired, /*with_log_tail=*/false)) {
    h.process.jobs.Remove(job.JobID);
  }
  for (const auto& [id, requested] : h.process.halts.Snapshot()) {
    if (now - requested > kHaltRequestRetention) h.process.halts.Remove(id);
  }
}

void CollectExpiredTokens(const Housekeeping& h) {
  std::int64_t now = UnixSeconds(h.now());
  for (RevokedTokens* tokens : {&h.process.revoked, &h.process.issued}) {
    for (const auto& [token, claims] : tokens->Snapshot()) {
      if (!claims.ValidAt(now)) tokens->Remove(token);
    }
  }
}

void PublishJobGauges(const Housekeeping& h) {
  if (h.publish_gauges) h.publish_gauges(h.process.jobs.OnHold(), h.process.jobs.Running());
}

std::unique_ptr<Vehicles> StartVehicles(Housekeeping housekeeping, VersionCheck& version_check) {
  if (!housekeeping.sleep) housekeeping.sleep = SleepUnlessStopped;
  auto vehicles = std::make_unique<VehicleThreads>();
  auto h = std::make_shared<const Housekeeping>(std::move(housekeeping));
  vehicles->threads.emplace_back([&version_check, h](const std::stop_token& stop) {
    version_check.Loop(stop,
                       [h](std::chrono::seconds s, const std::stop_token& t) { return h->sleep(s, t); });
  });
  vehicles->threads.emplace_back([h](const std::stop_token& stop) {
    while (h->sleep(milliseconds(60000), stop)) CollectEndedJobsAndHalts(*h);
  });
  vehicles->threads.emplace_back([h](const std::stop_token& stop) {
    // The two sleeps interleave the tasks: tokens after 2, 6 and 10 seconds, gauges after 4, 8 and
    // 12, so each runs about every 4 seconds.
    while (h->sleep(milliseconds(2000), stop)) {
      CollectExpiredTokens(*h);
      if (!h->sleep(milliseconds(2000), stop)) break;
      PublishJobGauges(*h);
    }
  });
  return vehicles;
}

}  // namespace ombrix

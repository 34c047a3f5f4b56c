/*
 * Drives the periodic clean-up in two ways. The first tests call collectors directly on a
 * ProcessState with a frozen clock, so age limits can be checked exactly. The last one starts the
 * real threads with a shortened sleep and checks that they end when their handle is reset.
 */
#include "core/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// Leaving out the stop time gives the empty Instant, which stands for a job that never stopped.
JobInfoObj Job(const std::string& id, JobStatus status, Instant stopped = {}) {
  JobInfoObj j;
  j.JobID = id;
  j.SetStatus(status);
  j.Stopped = stopped;
  return j;
}

TEST(Housekeeping, SlowCollectorDropsOldEndedJobsAndHaltRequests) {
  ProcessState p;
  Clock::time_point now = Clock::now();
  p.jobs.Set(Job("recent", JobStatus::Done, now - 23h));
  // Exactly 24 hours is already old enough to be dropped, while 23 hours is not. The running job
  // stays despite its older stop time, and the halted one stays because it has no stop time to
  // measure from.
  p.jobs.Set(Job("old", JobStatus::Crashed, now - 24h));
  p.jobs.Set(Job("live", JobStatus::Running, now - 48h));
  p.jobs.Set(Job("never-stopped", JobStatus::Halted));
  // These two lie on either side of the age limit for halt requests: 59 seconds is kept, 61 is
  // dropped.
  p.halts.Store("fresh", now - 59s);
  p.halts.Store("stale", now - 61s);
  CollectEndedJobsAndHalts({p, {}, [&] { return now; }, {}});
  EXPECT_TRUE(p.jobs.Get("recent"));
  EXPECT_FALSE(p.jobs.Get("old"));
  EXPECT_TRUE(p.jobs.Get("live"));
  EXPECT_TRUE(p.jobs.Get("never-stopped"));
  EXPECT_TRUE(p.halts.Load("fresh"));
  EXPECT_FALSE(p.halts.Load("stale"));
}

TEST(Housekeeping, FastCollectorDropsExpiredTokensAndCountsJobs) {
  ProcessState p;
  Clock::time_point now = Clock::now();
  auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  p.revoked.Set("expired", {"a", true, unix_now - 3, std::nullopt, unix_now - 100});
  p.revoked.Set("valid", {"a", true, unix_now + 60, std::nullopt, unix_now - 100});
  p.issued.Set("expired", {"a", true, unix_now - 3, std::nullopt, unix_now - 100});
  p.issued.Set("valid", {"a", true, unix_now + 60, std::nullopt, unix_now - 100});
  p.jobs.Set(Job("q", JobStatus::Queued));
  p.jobs.Set(Job("s", JobStatus::Starting));
  p.jobs.Set(Job("r", JobStatus::Running));
  p.jobs.Set(Job("d", JobStatus::Done));
  // Starts at -1, a count no publication gives, so a callback that never ran would show.
  std::int64_t on_hold = -1, running = -1;
  Housekeeping h{
      p, [&](std::int64_t a, std::int64_t b) { on_hold = a, running = b; }, [&] { return now; }, {}};
  CollectExpiredTokens(h);
  PublishJobGauges(h);
  EXPECT_FALSE(p.revoked.Get("expired"));
  EXPECT_TRUE(p.revoked.Get("valid"));
  EXPECT_FALSE(p.issued.Get("expired"));
  EXPECT_TRUE(p.issued.Get("valid"));
  // Queued and Starting together make the 2 on hold; the finished job counts in neither number.
  EXPECT_EQ(on_hold, 2);
  EXPECT_EQ(running, 1);
}

TEST(Housekeeping, VehiclesRunTheCollectorsUntilStopped) {
  ProcessState p;
  std::atomic<int> published{0};
  std::atomic<int> sleeps{0};
  VersionCheck disabled("");
  Housekeeping h{p, [&](std::int64_t, std::int64_t) { ++published; }, Clock::now,
                 [&](std::chrono::milliseconds, const std::stop_token& stop) {
                   ++sleeps;
                   std::this_thread::sleep_for(1ms);
                   return !stop.stop_requested();
                 }};
  auto vehicles = StartVehicles(h, disabled);
  while (published < 3) std::this_thread::sleep_for(1ms);
  vehicles.reset();  // stops and joins every thread
  // Taken after the join. A surviving thread would keep sleeping in 1 ms steps and raise the count
  // during the next 20 ms.
  int after = sleeps;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sleeps, after);
}

}  // namespace
}  // namespace ombrix

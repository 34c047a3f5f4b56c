// Cost of parsing cron definitions and of working out their next activation.
#include <benchmark/benchmark.h>

#include <chrono>

#include "service/cron_schedule.h"

namespace ombrix::service {
namespace {

// Times CronSchedule::Parse and CronSchedule::Next over one shared list of definitions, with the
// UTC lookup kept outside the timed loops.
TimeZonePtr Utc() { return LocateTimeZone("UTC").value(); }

void BM_CronParse(benchmark::State& state, const char* definition) {
  const TimeZonePtr zone = Utc();
  for (auto _ : state) {
    auto schedule = CronSchedule::Parse(definition, zone);
    benchmark::DoNotOptimize(schedule);
  }
}

// Walks from one activation to the next, so that every call searches afresh.
void BM_CronNext(benchmark::State& state, const char* definition) {
  const CronSchedule schedule = CronSchedule::Parse(definition, Utc()).value();
  // A fixed start rather than the current time makes every run search the same dates.
  const Clock::time_point start = Clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
  Clock::time_point t = start;
  for (auto _ : state) {
    const auto next = schedule.Next(t);
    // Goes back to the start when there is no next activation or it lies 50 years on, which bounds
    // the walk: leap_day steps from 2028 by fours to 2072, and 2076 restarts it.
    t = next && *next < start + std::chrono::years(50) ? *next : start;
    benchmark::DoNotOptimize(t);
  }
}

// Taking the benchmark as a parameter gives both the same cases; the second argument becomes the
// row's suffix, as in BM_CronNext/leap_day.
#define CRON_CASES(bench)                                                        \
  BENCHMARK_CAPTURE(bench, every_5_minutes, "*/5 * * * *");                      \
  BENCHMARK_CAPTURE(bench, noon_first_or_monday, "0 12 1 * MON");                \
  BENCHMARK_CAPTURE(bench, office_hours, "15-45/10 8-18 * JAN,JUL mon-fri");     \
  BENCHMARK_CAPTURE(bench, berlin_0230, "TZ=Europe/Berlin 30 2 * * *");          \
  BENCHMARK_CAPTURE(bench, new_york_hourly, "CRON_TZ=America/New_York @hourly"); \
  BENCHMARK_CAPTURE(bench, leap_day, "0 0 29 2 *");                              \
  BENCHMARK_CAPTURE(bench, every_90s, "@every 1m30s")

CRON_CASES(BM_CronParse);
CRON_CASES(BM_CronNext);

}  // namespace
}  // namespace ombrix::service

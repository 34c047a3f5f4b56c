/*
 * Checks cron schedules through two tables, and the scheduler through a clock that stands still
 * until a test moves it. Table rows give a definition with either its expected activations in turn
 * or its exact error text, and times are compared as UTC text of whole seconds. In the scheduler
 * tests the scheduler sleeps inside ManualClock; AdvanceTo sets the time, wakes that sleeper and
 * returns once it sleeps again, after which the log can be compared. This relies on a running
 * scheduler and on actions run inline. The overlap test starts its actions elsewhere and waits on
 * tallies instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/cron_schedule.h"
#include "service/cron_scheduler.h"

namespace ombrix::service {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything a test waits for; only reached when the scheduler is broken.
constexpr auto kPatience = 10s;

// "2025-06-01T12:00:00Z", "2025-06-01T12:00:00.250Z" or "2025-03-30T03:00:00+02:00".
Clock::time_point At(const std::string& text) {
  // The text must have the seconds at their fixed place and end in a zone, since the code below
  // indexes position 19 and the zone without checking. "2025-03-30T03:00:00+02:00" gives h = 3 and
  // an offset of two hours, hence 01:00:00 UTC.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, oh = 0, om = 0;
  char sign = 'Z';
  // Starts behind the seconds, because the hyphens of the date would match as well.
  const std::size_t zone_at = text.find_first_of("Z+-", 19);
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  // The digits after the point are read as a whole number of milliseconds, so there must be three
  // of them: ".250" is 250 ms, but ".5" would be 5 ms.
  if (text[19] == '.') std::sscanf(text.c_str() + 20, "%d", &ms);
  // The sign is read as a character of its own, so that it applies to the minutes too: "+05:45" is
  // 5 h and 45 min, both positive until the return below picks the direction.
  if (text[zone_at] != 'Z') std::sscanf(text.c_str() + zone_at, "%c%d:%d", &sign, &oh, &om);
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  return Clock::time_point(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms) -
         (sign == '-' ? -offset : offset);
}

// Fractions of a second are dropped, so two times within the same second give equal text. For
// years of four digits the layout is fixed, and other code relies on that when it cuts out the
// time of day with substr(11, 8).
std::string Utc(Clock::time_point t) {
  // Rounding down instead of towards zero keeps t - day from going negative, also for times before
  // 1970.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(t - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// A function that returns a value cannot use ASSERT, so an unknown zone is recorded as a failure
// and the local zone stands in, which lets the caller carry on.
TimeZonePtr Zone(std::string_view name) {
  auto zone = LocateTimeZone(name);
  EXPECT_TRUE(zone.ok()) << zone.error();
  return zone.ok() ? zone.value() : LocalTimeZone();
}

// ---------------------------------------------------------------------------------------
// Schedules

struct NextCase {
  const char* definition;
  const char* zone;  // the zone of definitions without TZ=, i.e. the machine's zone
  // The start itself does not count: "0,30 9,17 * * *" asked at 09:00:00 expects 09:30.
  const char* after;
  std::vector<const char*> activations;  // each the next after the one before; none: never
};

const NextCase kNextCases[] = {
    // Either day field matches when both restrict: every Monday and every first.
    {"0 12 1 * MON",
     "UTC",
     "2025-06-01T00:00:00Z",
     {"2025-06-01T12:00:00Z", "2025-06-02T12:00:00Z", "2025-06-09T12:00:00Z", "2025-06-16T12:00:00Z",
      "2025-06-23T12:00:00Z", "2025-06-30T12:00:00Z", "2025-07-01T12:00:00Z", "2025-07-07T12:00:00Z"}},
    {"*/5 * * * *",
     "UTC",
     "2025-06-01T10:52:30Z",
     {"2025-06-01T10:55:00Z", "2025-06-01T11:00:00Z", "2025-06-01T11:05:00Z"}},
    {"@every 90s", "UTC", "2025-06-01T10:00:00.250Z", {"2025-06-01T10:01:30Z", "2025-06-01T10:03:00Z"}},
    // Local time is the given zone's, whose offset here is not whole hours.
    {"0 * * * *", "Asia/Kathmandu", "2025-06-01T04:00:00Z", {"2025-06-01T10:00:00+05:45"}},
    {"TZ=UTC 0 9 * * *", "Asia/Tokyo", "2025-06-01T00:00:00Z", {"2025-06-01T09:00:00Z"}},
    {"TZ=Asia/Tokyo @daily", "UTC", "2025-06-01T10:00:00Z", {"2025-06-02T00:00:00+09:00"}},

    // Clocks jump forward over 02:30: it fires once, when the jump ends.
    {"TZ=Europe/Berlin 30 2 * * *",
     "UTC",
     "2025-03-29T12:00:00Z",
     {"2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"}},
    // Three activations in the skipped hour fire together, once.
    {"CRON_TZ=America/New_York */20 2 * * *",
     "UTC",
     "2025-03-09T06:30:00Z",
     {"2025-03-09T03:00:00-04:00", "2025-03-10T02:00:00-04:00"}},
    // A half-hour jump (02:00 to 02:30).
    {"TZ=Australia/Lord_Howe 15 2 * * *",
     "UTC",
     "2025-10-04T00:00:00Z",
     {"2025-10-05T02:30:00+11:00", "2025-10-06T02:15:00+11:00"}},
    // Clocks go back over 02:30: it fires at the first 02:30 only.
    {"TZ=Europe/Berlin 30 2 * * *",
     "UTC",
     "2025-10-25T12:00:00Z",
     {"2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
    {"TZ=America/New_York 0 * * * *",
     "UTC",
     "2025-11-02T04:30:00Z",
     {"2025-11-02T01:00:00-04:00", "2025-11-02T02:00:00-05:00", "2025-11-02T03:00:00-05:00"}},
    // Asked during the second 01:10, the repeated 01:30 has already had its turn.
    {"TZ=America/New_York 30 1 * * *", "UTC", "2025-11-02T01:10:00-05:00", {"2025-11-03T01:30:00-05:00"}},
    // Past the zone file's table, its closing rule applies, north and south.
    {"TZ=Europe/Berlin 30 2 * * *",
     "UTC",
     "2100-03-27T12:00:00Z",
     {"2100-03-28T03:00:00+02:00", "2100-03-29T02:30:00+02:00"}},
    {"TZ=Australia/Sydney 30 2 * * *",
     "UTC",
     "2100-04-03T00:00:00Z",
     {"2100-04-04T02:30:00+11:00", "2100-04-05T02:30:00+10:00"}},
    {"TZ=Australia/Sydney 30 2 * * *",
     "UTC",
     "2100-10-02T00:00:00Z",
     {"2100-10-03T03:00:00+11:00", "2100-10-04T02:30:00+11:00"}},
    {"TZ=Australia/Sydney 0 12 * * *", "UTC", "2100-01-15T00:00:00Z", {"2100-01-15T12:00:00+11:00"}},

    {"15-45/10 8-9 * * *",
     "UTC",
     "2025-06-01T08:00:00Z",
     {"2025-06-01T08:15:00Z", "2025-06-01T08:25:00Z", "2025-06-01T08:35:00Z", "2025-06-01T08:45:00Z",
      "2025-06-01T09:15:00Z"}},
    {"5/20 * * * *",
     "UTC",
     "2025-06-01T08:50:00Z",
     {"2025-06-01T09:05:00Z", "2025-06-01T09:25:00Z", "2025-06-01T09:45:00Z", "2025-06-01T10:05:00Z"}},
    {"0,30 9,17 * * *",
     "UTC",
     "2025-06-01T09:00:00Z",
     {"2025-06-01T09:30:00Z", "2025-06-01T17:00:00Z", "2025-06-01T17:30:00Z", "2025-06-02T09:00:00Z"}},
    {" 0\t0  * jan,Jul  * ", "UTC", "2025-07-30T12:00:00Z", {"2025-07-31T00:00:00Z", "2026-01-01T00:00:00Z"}},
    {"0 0 ? * mon-FRI", "UTC", "2025-06-06T12:00:00Z", {"2025-06-09T00:00:00Z", "2025-06-10T00:00:00Z"}},
    {"0 0 13 * FRI",
     "UTC",
     "2025-06-10T00:00:00Z",
     {"2025-06-13T00:00:00Z", "2025-06-20T00:00:00Z", "2025-06-27T00:00:00Z", "2025-07-04T00:00:00Z",
      "2025-07-11T00:00:00Z", "2025-07-13T00:00:00Z"}},
    // With one day field unrestricted only the other counts.
    {"0 0 13 * *", "UTC", "2025-06-10T00:00:00Z", {"2025-06-13T00:00:00Z", "2025-07-13T00:00:00Z"}},
    {"0 0 1 * 0-6", "UTC", "2025-06-01T12:00:00Z", {"2025-07-01T00:00:00Z", "2025-08-01T00:00:00Z"}},
    {"0 0 */10 * SUN",
     "UTC",
     "2025-06-01T12:00:00Z",
     {"2025-06-08T00:00:00Z", "2025-06-11T00:00:00Z", "2025-06-15T00:00:00Z", "2025-06-21T00:00:00Z",
      "2025-06-22T00:00:00Z"}},
    {"0 0 29 2 *", "UTC", "2025-01-01T00:00:00Z", {"2028-02-29T00:00:00Z"}},
    {"0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},  // 2100 is no leap year
    {"0 0 30 2 *", "UTC", "2025-01-01T00:00:00Z", {}},

    {"@yearly", "UTC", "2025-06-01T10:00:00Z", {"2026-01-01T00:00:00Z"}},
    {"@annually", "UTC", "2025-06-01T10:00:00Z", {"2026-01-01T00:00:00Z"}},
    {"@monthly", "UTC", "2025-06-01T10:00:00Z", {"2025-07-01T00:00:00Z"}},
    {"@weekly", "UTC", "2025-06-01T10:00:00Z", {"2025-06-08T00:00:00Z"}},
    {"@DAILY", "UTC", "2025-06-01T10:00:00Z", {"2025-06-02T00:00:00Z"}},
    {"@midnight", "UTC", "2025-06-01T10:00:00Z", {"2025-06-02T00:00:00Z"}},
    {"@hourly", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T11:00:00Z"}},
    {"@every 1h30m", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T11:30:00Z"}},
    {"@every 1.5m", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T10:01:30Z"}},
    {"@every .5h", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T10:30:00Z"}},
    {"@every 2s999ms", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T10:00:02Z"}},  // whole seconds
    {"@every 1m0.5s", "UTC", "2025-06-01T10:00:00Z", {"2025-06-01T10:01:00Z"}},
};

// Walks each row as a chain: every result becomes the start of the next question.
TEST(CronSchedule, NextActivations) {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(c.definition);
    auto schedule = CronSchedule::Parse(c.definition, Zone(c.zone));
    // An ASSERT here ends the whole test, including the rows that follow, since there is no
    // schedule left to ask.
    ASSERT_TRUE(schedule.ok()) << schedule.error();
    Clock::time_point t = At(c.after);
    for (const char* expected : c.activations) {
      const auto next = schedule.value().Next(t);
      ASSERT_TRUE(next.has_value()) << "after " << Utc(t);
      // Comparing text brings offsets to UTC and makes a failure readable. The start time is
      // printed too, because some definitions, such as the Berlin one, occur in several rows and
      // the trace alone would not tell them apart.
      EXPECT_EQ(Utc(*next), Utc(At(expected))) << "after " << Utc(t);
      // Goes on from the actual result, not the expected one, so after one mismatch the later
      // failures of that row may just be its consequences.
      t = *next;
    }
    // An empty list demands that the search ends without a result, as for 30 February. For the
    // other rows nothing is checked past their last entry.
    if (c.activations.empty()) {
      EXPECT_FALSE(schedule.value().Next(t).has_value());
    }
  }
}

// The error is compared in full, so a change in the wording of a message has to be made here too.
struct RejectCase {
  const char* definition;
  const char* error;
};

// Messages quote the field as written and then the part that is wrong. "1/2/3" is split at its
// first slash, so the bad step is "2/3". In "1,13" only 13 is out of range, yet the whole list is
// quoted as the field. Sunday is 0 and 7 is refused. "0" passes as a duration without a unit and
// fails for being too short, whereas "10" fails for lacking one.
const RejectCase kRejectCases[] = {
    {"  ", "empty cron definition"},
    {"0 0 * * * *",
     "expected 5 fields (minute hour day-of-month month day-of-week) but found 6; there is no seconds field"},
    {"0 0 * * 1 2025",
     "expected 5 fields (minute hour day-of-month month day-of-week) but found 6; there is no seconds field"},
    {"0 0 * *", "expected 5 fields (minute hour day-of-month month day-of-week) but found 4"},
    {"60 * * * *", "minute field \"60\": 60 is out of range 0-59"},
    {"* 24 * * *", "hour field \"24\": 24 is out of range 0-23"},
    {"* * 0 * *", "day-of-month field \"0\": 0 is out of range 1-31"},
    {"* * * 1,13 *", "month field \"1,13\": 13 is out of range 1-12"},
    {"* * * * 7", "day-of-week field \"7\": 7 is out of range 0-6"},
    {"* * * JANUARY *", "month field \"JANUARY\": \"JANUARY\" is neither a number nor a month name"},
    {"* * * * MON-FUN", "day-of-week field \"MON-FUN\": \"FUN\" is neither a number nor a weekday name"},
    {"* * * * JAN", "day-of-week field \"JAN\": \"JAN\" is neither a number nor a weekday name"},
    {"MON * * * *", "minute field \"MON\": \"MON\" is not a number"},
    {"5-3 * * * *", "minute field \"5-3\": range 5-3 ends before it starts"},
    {"*/0 * * * *", "minute field \"*/0\": step must be at least 1"},
    {"*/x * * * *", "minute field \"*/x\": step \"x\" is not a number"},
    {"1/2/3 * * * *", "minute field \"1/2/3\": step \"2/3\" is not a number"},
    {"1,,2 * * * *", "minute field \"1,,2\": empty list item"},
    {"-5 * * * *", "minute field \"-5\": \"-5\" is not a value, range or step"},
    {"@every", "@every needs a duration such as 1h30m"},
    {"@every 500ms", "@every: duration \"500ms\" is shorter than one second"},
    {"@every -1m", "@every: duration \"-1m\" is shorter than one second"},
    {"@every 0", "@every: duration \"0\" is shorter than one second"},
    {"@every 10", "@every: \"10\" is not a duration such as 1h30m"},
    {"@every 1h0", "@every: \"1h0\" is not a duration such as 1h30m"},
    {"@every 1h 30m", "@every: \"1h 30m\" is not a duration such as 1h30m"},
    {"@every 1d", "@every: \"1d\" is not a duration such as 1h30m"},
    {"@every 9999999h", "@every: duration \"9999999h\" is too long"},
    {"@fortnightly", "unknown descriptor \"@fortnightly\""},
    {"@daily 0", "\"@daily\" takes nothing after it but found \"0\""},
    {"TZ=Mars/Olympus_Mons 0 0 * * *", "unknown time zone \"Mars/Olympus_Mons\""},
    {"TZ=../../etc/passwd 0 0 * * *", "invalid time zone name \"../../etc/passwd\""},
    {"TZ= 0 0 * * *", "invalid time zone name \"\""},
    {"CRON_TZ=Europe/Berlin", "missing schedule after \"CRON_TZ=Europe/Berlin\""},
};

// Both checks are expectations, so a failing row does not keep the rest of the table from running;
// the definition in the message tells the rows apart.
TEST(CronSchedule, RejectedDefinitions) {
  for (const RejectCase& c : kRejectCases) {
    const auto schedule = CronSchedule::Parse(c.definition, Zone("UTC"));
    EXPECT_FALSE(schedule.ok()) << c.definition;
    EXPECT_EQ(schedule.error(), c.error) << c.definition;
  }
}

// LocalTimeZone() reads $TZ once per process, so every value is tried in a new process.
TEST(CronZone, LocalZoneFollowsTheTZVariable) {
  // In this style the child runs the test program afresh instead of going on as a plain fork. A
  // fork would inherit a local zone that an earlier test in this process had already caused to be
  // read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // POSIX rules count offsets west of Greenwich as positive, the reverse of the numbers here:
  // "EST5EDT" in July is four hours behind UTC, so -14400, and "-3:30" is 3.5 hours ahead, so
  // 12600. The other forms are a plain zone name, one after a colon and the full path of a zone
  // file.
  const struct {
    const char* tz;
    int july_offset;  // seconds
  } cases[] = {
      {"Europe/Berlin", 7200},
      {":Asia/Tokyo", 32400},
      {"EST5EDT,M3.2.0,M11.1.0", -14400},
      {"<+0330>-3:30", 12600},
      {"", 0},
      {"/usr/share/zoneinfo/America/Sao_Paulo", -10800},
  };
  // July is chosen because summer time is then in force in Berlin and New York, so a zone that
  // ignored its summer rule would give another offset.
  for (const auto& c : cases) {
    // The block runs in the child, so TZ stays unchanged for the other tests. A failed expectation
    // in there would not reach the parent, hence the result travels as the exit code.
    EXPECT_EXIT(
        {
          setenv("TZ", c.tz, 1);
          const auto july =
              std::chrono::floor<std::chrono::seconds>(At("2025-07-01T00:00:00Z").time_since_epoch());
          std::exit(LocalTimeZone()->OffsetAt(july.count()) == c.july_offset ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.tz;
  }
}

// ---------------------------------------------------------------------------------------
// Scheduler

// A clock that moves only when the test says so. It waits on the scheduler's own
// condition variable, so that adding, removing and stopping wake it as they would wake
// a real sleep.
class ManualClock final : public CronClock {
 public:
  explicit ManualClock(Clock::time_point start) : now_(start) {}

  // Called from the test thread and, through the recorded actions, from the scheduler's thread,
  // hence the lock.
  Clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Enters with the scheduler's lock held, which the wait below gives up while it sleeps. It can
  // return before the deadline, since the wait has no predicate, so the caller has to look at the
  // time again.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 Clock::time_point deadline) override {
    {
      std::lock_guard own(mutex_);
      // Not counted as a sleep: something is due, and AdvanceTo must go on waiting until that has
      // been dealt with and a real sleep follows.
      if (now_ >= deadline) return;
      ++sleeps_;
      deadline_ = deadline;
      sleeper_mutex_ = lock.mutex();
      sleeper_wake_ = &wake;
    }
    // Announced just before the wait begins, yet no wake gets lost: the caller's lock is held
    // until the wait releases it, and AdvanceTo needs that same lock to notify.
    slept_.notify_all();
    wake.wait_for(lock, kPatience);  // bounded, so that a missed wake fails rather than hangs
  }

  // Read this before making a change and hand it to AwaitSleep afterwards. Read after the change,
  // it might already include the sleep to be awaited.
  std::uint64_t Sleeps() {
    std::lock_guard own(mutex_);
    return sleeps_;
  }

  // Waits until the scheduler has gone to sleep more than `sleeps` times; returns the
  // deadline it sleeps until.
  Clock::time_point AwaitSleep(std::uint64_t sleeps) {
    // A sleep that began before this call counts as well, because the condition looks at the
    // number of sleeps and not at the notification.
    std::unique_lock own(mutex_);
    EXPECT_TRUE(slept_.wait_for(own, kPatience, [&] { return sleeps_ > sleeps; }))
        << "the scheduler stays awake";
    // After a timeout this is the deadline of the last sleep recorded, if there was one; the
    // failure above has then been noted already.
    return deadline_;
  }

  // Moves the time to `t` and waits until the scheduler has started what became due and
  // sleeps again.
  void AdvanceTo(Clock::time_point t) {
    // Needs a running scheduler, as it waits for a further sleep and a stopped one has none. The
    // pointers copied here lead into the scheduler, so it must still exist.
    std::mutex* sleeper_mutex = nullptr;
    std::condition_variable* sleeper_wake = nullptr;
    std::uint64_t sleeps = 0;
    {
      // Time and count are taken under one lock: sleeps counted so far were judged by the old
      // time, and each later one is judged by `t`.
      std::lock_guard own(mutex_);
      now_ = t;
      sleeps = sleeps_;
      sleeper_mutex = sleeper_mutex_;
      sleeper_wake = sleeper_wake_;
    }
    // Before the first sleep there is nobody to wake, and the scheduler will find the new time
    // when it gets to WaitUntil.
    if (sleeper_mutex != nullptr) {
      // Taken only after mutex_ has been released. WaitUntil locks in the order scheduler, then
      // clock; holding the clock's mutex here would reverse that and could deadlock.
      std::lock_guard theirs(*sleeper_mutex);
      sleeper_wake->notify_all();
    }
    AwaitSleep(sleeps);
  }

  // Neither wakes nor waits, which suits a stopped scheduler, where AdvanceTo would wait in vain.
  void Set(Clock::time_point t) {
    std::lock_guard own(mutex_);
    now_ = t;
  }

 private:
  std::mutex mutex_;
  std::condition_variable slept_;
  Clock::time_point now_;
  // Only ever grows, also across a Stop and Start, so an older value remains a valid mark to wait
  // past.
  std::uint64_t sleeps_ = 0;
  Clock::time_point deadline_;
  // Borrowed from the latest caller of WaitUntil, not owned; null until the first sleep.
  std::mutex* sleeper_mutex_ = nullptr;
  std::condition_variable* sleeper_wake_ = nullptr;
};

// A count that tests can wait on from another thread.
class Tally {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Gives up with false after kPatience. A count that has already passed `n` satisfies it too, so
  // a caller that arrives late does not hang.
  bool AwaitAtLeast(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  int Value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Test bodies hold the scheduler as a local variable, so it is gone before the fixture members
// that its actions use.
class CronSchedulerTest : public ::testing::Test {
 protected:
  // Actions run on the scheduler's thread, so each has finished when AdvanceTo returns.
  CronSchedulerOptions InlineOptions() {
    return {
        .clock = clock_, .zone = Zone("UTC"), .wrap = {}, .start_task = [](CronAction action) { action(); }};
  }

  // An action that logs its name and the time it ran at.
  CronAction Record(const std::string& name) {
    // The name is copied because the action outlives this call.
    return [this, name] {
      std::lock_guard lock(log_mutex_);
      // Takes "10:05:00" out of "2025-06-02T10:05:00Z". This is the clock's time during the run,
      // which differs from the scheduled time when the run is late.
      log_.push_back(name + " " + Utc(clock_->Now()).substr(11, 8));
    };
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  const Clock::time_point start_ = At("2025-06-02T10:00:00Z");
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(start_);
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(CronSchedulerTest, EntriesFireInOrderOfTheirActivations) {
  CronScheduler scheduler(InlineOptions());
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", Record("five")).ok());
  ASSERT_TRUE(scheduler.Add("@every 90s", Record("ninety")).ok());
  ASSERT_TRUE(scheduler.Add("0 11 * * *", Record("eleven")).ok());
  scheduler.Start();
  std::vector<std::string> expected;
  // Both 90 s and 300 s are multiples of the 30 s step, so no activation is passed over or run
  // late. At s = 900 the first two entries are due together, and at s = 3600 all three are.
  for (int s = 30; s <= 3600; s += 30) {
    clock_->AdvanceTo(start_ + std::chrono::seconds(s));
    const std::string at = Utc(start_ + std::chrono::seconds(s)).substr(11, 8);
    if (s % 300 == 0) expected.push_back("five " + at);  // entries due together fire in the order added
    if (s % 90 == 0) expected.push_back("ninety " + at);
    if (s == 3600) expected.push_back("eleven " + at);
  }
  EXPECT_EQ(Log(), expected);
}

TEST_F(CronSchedulerTest, SleepsUntilTheEarliestActivationAndWakesOnChanges) {
  CronScheduler scheduler(InlineOptions());
  scheduler.Start();
  // Without entries there is nothing to wake for, so the sleep has no end of its own.
  EXPECT_EQ(clock_->AwaitSleep(0), Clock::time_point::max());
  // Marks the count before the change, so the deadline returned is that of a sleep which began
  // after the mark.
  const auto sleep_after = [&](auto change) {
    const auto sleeps = clock_->Sleeps();
    change();
    return Utc(clock_->AwaitSleep(sleeps));
  };
  CronEntryId minutely = 0, every30s = 0;
  EXPECT_EQ(sleep_after([&] { minutely = scheduler.Add("* * * * *", Record("m")).value(); }),
            "2025-06-02T10:01:00Z");
  EXPECT_EQ(sleep_after([&] { every30s = scheduler.Add("@every 30s", Record("e"), "tag").value(); }),
            "2025-06-02T10:00:30Z");
  // Entries come in the order they were added: the 30-second one is second although it is due
  // first.
  const auto entries = scheduler.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].id, every30s);
  EXPECT_EQ(entries[1].tag, "tag");
  EXPECT_EQ(Utc(entries[1].next.value()), "2025-06-02T10:00:30Z");
  // With the earlier entry gone, the deadline has to move back to that of the remaining one.
  EXPECT_EQ(sleep_after([&] { EXPECT_TRUE(scheduler.RemoveTagged("tag")); }), "2025-06-02T10:01:00Z");
  EXPECT_EQ(sleep_after([&] { EXPECT_TRUE(scheduler.Remove(minutely)); }), Utc(Clock::time_point::max()));
  // The clock never moved, so the wakes caused by the changes must not have run anything.
  EXPECT_TRUE(Log().empty());
}

TEST_F(CronSchedulerTest, RemovedEntriesNoLongerFire) {
  CronScheduler scheduler(InlineOptions());
  scheduler.Start();
  const CronEntryId a = scheduler.Add("* * * * *", Record("a")).value();
  ASSERT_TRUE(scheduler.Add("@every 40s", Record("b"), "b").ok());
  // A rejected definition must leave no entry behind: "c" is absent from the log, and Entries is
  // empty at the end.
  const auto rejected = scheduler.Add("0 0 * * * *", Record("c"));
  EXPECT_EQ(rejected.error(),
            "expected 5 fields (minute hour day-of-month month day-of-week) but found 6; there is no seconds "
            "field");
  clock_->AdvanceTo(At("2025-06-02T10:00:40Z"));
  clock_->AdvanceTo(At("2025-06-02T10:01:00Z"));
  // Removed between its activations at 10:01 and 10:02, so a run logged at 10:02 would show that
  // the entry is still there.
  EXPECT_TRUE(scheduler.Remove(a));
  EXPECT_FALSE(scheduler.Remove(a));
  clock_->AdvanceTo(At("2025-06-02T10:01:20Z"));
  EXPECT_TRUE(scheduler.RemoveTagged("b"));
  EXPECT_FALSE(scheduler.RemoveTagged("b"));
  // Both entries would have been due now, "b" because 10:01:20 plus 40 s is 10:02:00.
  clock_->AdvanceTo(At("2025-06-02T10:02:00Z"));
  clock_->AdvanceTo(At("2025-06-02T10:05:00Z"));
  EXPECT_EQ(Log(), (std::vector<std::string>{"b 10:00:40", "a 10:01:00", "b 10:01:20"}));
  EXPECT_TRUE(scheduler.Entries().empty());
}

TEST_F(CronSchedulerTest, MissedActivationsAreNotMadeUp) {
  CronScheduler scheduler(InlineOptions());
  ASSERT_TRUE(scheduler.Add("*/5 * * * *", Record("five")).ok());
  scheduler.Start();
  clock_->AdvanceTo(At("2025-06-02T10:47:10Z"));  // the thread slept through nine activations
  EXPECT_EQ(Log(), std::vector<std::string>{"five 10:47:10"});
  EXPECT_EQ(Utc(scheduler.Entries().at(0).next.value()), "2025-06-02T10:50:00Z");
  // This is the time the late run took place, not the 10:45 activation before it.
  EXPECT_EQ(Utc(scheduler.Entries().at(0).previous.value()), "2025-06-02T10:47:10Z");

  // Measured in real time: if Stop failed to wake the sleeper, ManualClock would hold it for up to
  // kPatience, well above the limit checked below.
  const auto began = std::chrono::steady_clock::now();
  scheduler.Stop();  // wakes the sleeping thread and waits for it to end
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPatience / 2);
  EXPECT_FALSE(scheduler.Running());
  EXPECT_FALSE(scheduler.Entries().at(0).next.has_value());

  // Set is used because no thread sleeps now that could answer AdvanceTo.
  clock_->Set(At("2025-06-02T11:12:00Z"));  // stopped over five activations
  const auto sleeps = clock_->Sleeps();
  scheduler.Start();
  // The next activation is worked out from the time of the restart, so those at 10:50 to 11:10 are
  // left out and the log keeps its single line.
  EXPECT_EQ(Utc(clock_->AwaitSleep(sleeps)), "2025-06-02T11:15:00Z");
  EXPECT_EQ(Log().size(), 1u);
}

// A timed action learns the time its activation was scheduled at, not the time it ran.
TEST_F(CronSchedulerTest, TimedActionsAreToldTheScheduledTimeOfTheirActivation) {
  CronScheduler scheduler(InlineOptions());
  // Needs no lock although another thread writes it: actions run inline, and AdvanceTo returns
  // only after a later sleep, which passes through the clock's mutex.
  std::vector<std::string> told;
  scheduler.Add(CronSchedule::Parse("*/5 * * * *", Zone("UTC")).value(),
                CronTimedAction([&](Clock::time_point scheduled) {
                  told.push_back(Utc(scheduled).substr(11, 8) + " at " + Utc(clock_->Now()).substr(11, 8));
                }));
  scheduler.Start();
  clock_->AdvanceTo(At("2025-06-02T10:05:00Z"));
  // The entry was waiting for 10:10, so that is the time the action is told, while the clock
  // already shows 10:12:30.
  clock_->AdvanceTo(At("2025-06-02T10:12:30Z"));  // late: slept through 10:10
  EXPECT_EQ(told, (std::vector<std::string>{"10:05:00 at 10:05:00", "10:10:00 at 10:12:30"}));
}

// Stop waits for the run under way: what the actions use may be destroyed right after.
TEST_F(CronSchedulerTest, SkipsAnActivationWhileThePreviousRunGoesOnAndStopWaitsForIt) {
  auto started = std::make_shared<Tally>();
  auto returned = std::make_shared<Tally>();  // counts skipped activations as well
  auto gate = std::make_shared<Tally>();      // runs wait until it is at least 1
  // start_task is left empty on purpose. Run inline, the action would block the scheduler's thread
  // at the gate, and AdvanceTo would see no further sleep.
  CronSchedulerOptions options{.clock = clock_, .zone = Zone("UTC"), .wrap = {}, .start_task = {}};
  options.wrap = [returned](CronAction action) {
    // The tally comes after the guard, so it counts an activation whether the guard ran the action
    // or skipped it. `started` counts real runs only.
    return [returned, guarded = SkipIfStillRunning(std::move(action))] {
      guarded();
      returned->Add();
    };
  };
  CronScheduler scheduler(options);
  ASSERT_TRUE(scheduler
                  .Add("* * * * *",
                       [started, gate] {
                         started->Add();
                         gate->AwaitAtLeast(1);
                       })
                  .ok());
  scheduler.Start();
  clock_->AdvanceTo(At("2025-06-02T10:01:00Z"));
  // The run starts on another thread. Without this wait the second activation could come before
  // the first holds the guard.
  ASSERT_TRUE(started->AwaitAtLeast(1));
  clock_->AdvanceTo(At("2025-06-02T10:02:00Z"));
  ASSERT_TRUE(returned->AwaitAtLeast(1));  // the overlapping activation
  EXPECT_EQ(started->Value(), 1);

  EXPECT_EQ(returned->Value(), 1);  // the first run still goes on
  // Opens the gate from another thread, since this one is blocked in Stop. The delay gives Stop
  // time to be waiting already.
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate->Add();
  });
  scheduler.Stop();
  // The skipped activation made it 1 and the end of the first run makes it 2. A Stop that did not
  // wait would find 1.
  EXPECT_EQ(returned->Value(), 2) << "Stop returned while a run was under way";
  opener.join();

  scheduler.Start();
  clock_->AdvanceTo(At("2025-06-02T10:03:00Z"));
  // The gate is still open, so this run ends by itself. That it happens at all shows that the
  // guard was released and that the scheduler works after a restart.
  ASSERT_TRUE(returned->AwaitAtLeast(3));
  EXPECT_EQ(started->Value(), 2);
}

}  // namespace
}  // namespace ombrix::service

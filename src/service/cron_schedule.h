// Cron schedules: the definition dialect of scheduled jobs and the computation of their
// next activation, in a time zone read from the system's zone database.
//
// A definition is five fields separated by blanks, in this order:
//   minute        0-59
//   hour          0-23
//   day of month  1-31
//   month         1-12 or JAN-DEC
//   day of week   0-6 (0 is Sunday) or SUN-SAT
// Names are accepted in any letter case. A field is a comma-separated list of items;
// an item is "*" or "?" (every value), a value N, a range A-B, or a step "*/S", "A-B/S"
// or "A/S" (from A to the field's maximum). There is no seconds field.
//
// Day rule: a day field restricts when it does not select every value of its range
// ("*", "?", "*/1" and "0-6" do not restrict). When both day fields restrict, a day
// matches if either matches; otherwise both must match (so only the restricting one
// counts).
//
// Instead of the five fields a descriptor may be given: @yearly and @annually
// (0 0 1 1 *), @monthly (0 0 1 * *), @weekly (0 0 * * 0), @daily and @midnight
// (0 0 * * *), @hourly (0 * * * *), or "@every D" with a duration D written as decimal
// numbers with units ("1h30m", "1.5m", "90s"; units h, m, s, ms, us, ns), cut to whole
// seconds and at least one second. Descriptors are accepted in any letter case.
//
// A definition may start with "TZ=Zone " or "CRON_TZ=Zone " to be evaluated in that zone
// of the zone database; otherwise it is evaluated in the zone its parser is given.
//
// Daylight-saving changes: an activation whose local time does not exist because the
// clocks jump forward fires once, at the first instant after the jump (several such
// activations in one gap fire together, once). An activation whose local time occurs
// twice because the clocks go back fires once, at its first occurrence.
//
// Thread-safety: TimeZone and CronSchedule values are immutable; any number of threads
// may use one at the same time. The functions below may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/time_text.h"

namespace ombrix::service {

// Why a definition or a zone name was refused; the text is shown to the user as it is.
struct CronError {
  std::string text;
};

// A value, or the error that explains why there is none.
template <class T>
class [[nodiscard]] CronResult {
 public:
  CronResult(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
  CronResult(CronError error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  // REQUIRES: ok()
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Empty when ok().
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).text;
  }

 private:
  std::variant<T, CronError> state_;
};

// A zone's rule for converting between UTC and local time. Instants are whole seconds
// since 1970-01-01T00:00:00Z.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The name the zone was located by ("Europe/Berlin", "UTC", "Local").
  virtual const std::string& name() const = 0;
  // Local time minus UTC, in seconds, at the instant `utc`.
  virtual std::int32_t OffsetAt(std::int64_t utc) const = 0;
  // The first instant after `utc` at which the offset may change; nothing when it never
  // changes again.
  virtual std::optional<std::int64_t> NextTransition(std::int64_t utc) const = 0;
};
using TimeZonePtr = std::shared_ptr<const TimeZone>;

// The zone named `name` in the zone database (the folder in $TZDIR, by default
// /usr/share/zoneinfo). "UTC" works without a database, "Local" is LocalTimeZone().
// Zones once loaded are kept for the life of the process.
CronResult<TimeZonePtr> LocateTimeZone(std::string_view name);

// The machine's zone: $TZ (a zone name, ":name", or a POSIX rule such as
// "EST5EDT,M3.2.0,M11.1.0"; empty means UTC), else /etc/localtime, else UTC.
// Determined on first use; later changes of $TZ are not seen.
TimeZonePtr LocalTimeZone();

// The five fields of a definition, one bit per selected value: bit N set means that
// value N matches.
struct CronFields {
  std::uint64_t minutes = 0;
  std::uint32_t hours = 0;
  std::uint32_t days = 0;    // bits 1-31
  std::uint32_t months = 0;  // bits 1-12
  std::uint32_t weekdays = 0;
  bool days_restrict = false;  // the day-of-month field leaves out some day
  bool weekdays_restrict = false;
};

class CronSchedule {
 public:
  // Parses `definition`; definitions without a TZ= prefix are evaluated in
  // `default_zone`. REQUIRES: default_zone is not null.
  static CronResult<CronSchedule> Parse(std::string_view definition, TimeZonePtr default_zone);

  // The first activation strictly after `after`, in whole seconds; nothing when the
  // definition can never match (such as 0 0 30 2 *). An "@every" schedule's activation
  // is `after`, cut to whole seconds, plus the interval.
  std::optional<Clock::time_point> Next(Clock::time_point after) const;

  const TimeZonePtr& zone() const { return zone_; }
  // The interval of an "@every" definition; nothing for a field definition.
  std::optional<std::chrono::seconds> interval() const { return interval_; }

 private:
  CronSchedule(TimeZonePtr zone, CronFields fields, std::optional<std::chrono::seconds> interval)
      : zone_(std::move(zone)), fields_(fields), interval_(interval) {}

  // The first local minute (seconds since 1970 in local time) at or after `from` that
  // the fields select; nothing when there is none before the day of `limit`.
  std::optional<std::int64_t> NextLocalMinute(std::int64_t from, std::int64_t limit) const;
  bool DayMatches(std::uint32_t day, std::uint32_t weekday) const;

  TimeZonePtr zone_;
  CronFields fields_;
  std::optional<std::chrono::seconds> interval_;
};

}  // namespace ombrix::service

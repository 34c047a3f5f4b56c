/*
 * Converts wall-clock readings to UTC seconds and back, by calendar arithmetic for a fixed offset
 * and through the C library for the machine's own zone. Both routes let out-of-range fields roll
 * over into the next unit. Month shifting depends on this: it converts to civil time, changes only
 * the month number and converts back.
 */
#include "remote/ftp/listing_time.h"

#include <ctime>

namespace ombrix::remote::ftp {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Normalises the month into 1..12 and counts days from the first of that month, so that
// overflowing fields roll over the way calendar arithmetic expects.
sys_seconds CivilToUtc(const CivilTime& c) {
  int month0 = c.month - 1;
  // Integer division truncates toward zero, so a month before January leaves a negative remainder
  // and has to borrow a year. Month -1 of 2024 gives month0 -2, which becomes 10 in 2023: November
  // 2023.
  int year = c.year + month0 / 12;
  month0 %= 12;
  if (month0 < 0) {
    month0 += 12;
    --year;
  }
  sys_days first = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month0 + 1)} / 1;
  return sys_seconds{first + days{c.day - 1}} + std::chrono::hours{c.hour} + std::chrono::minutes{c.minute} +
         std::chrono::seconds{c.second};
}

CivilTime UtcToCivil(sys_seconds t) {
  // Rounds down rather than toward zero, so that a time before 1970 keeps a non-negative time of
  // day: -1 second is 23:59:59 on 31 December 1969.
  sys_days day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

}  // namespace

sys_seconds ListingZone::ToSys(const CivilTime& civil) const {
  // The offset counts east of UTC, so it is subtracted here and added in ToCivil: 12:00 at +120
  // minutes is 10:00 UTC.
  if (kind_ == Kind::kFixed) return CivilToUtc(civil) - offset_;
  std::tm tm{};
  tm.tm_year = civil.year - 1900;
  tm.tm_mon = civil.month - 1;
  tm.tm_mday = civil.day;
  tm.tm_hour = civil.hour;
  tm.tm_min = civil.minute;
  tm.tm_sec = civil.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  return sys_seconds{std::chrono::seconds{std::mktime(&tm)}};
}

CivilTime ListingZone::ToCivil(sys_seconds time) const {
  if (kind_ == Kind::kFixed) return UtcToCivil(time + offset_);
  std::time_t t = static_cast<std::time_t>(time.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool IsValidDate(int year, int month, int day) {
  // Bounds the values before the unsigned casts below; ok() then settles month lengths and leap
  // years, so 29 February 2023 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  return std::chrono::year_month_day{std::chrono::year{year},
                                     std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}}
      .ok();
}

sys_seconds AddMonths(sys_seconds time, int months, const ListingZone& zone) {
  CivilTime civil = zone.ToCivil(time);
  // May leave 1..12, which ToSys resolves: November plus 3 is month 14, February of the next year.
  civil.month += months;
  return zone.ToSys(civil);
}

}  // namespace ombrix::remote::ftp

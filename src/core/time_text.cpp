/*
 * Formats time points and durations as text and converts time points to and from millisecond
 * counts. The time stamps take their calendar fields from Local, so they follow the process's time
 * zone, and those that show a fraction get it from Fraction, trimmed or at its full nine digits.
 * FormatDuration uses the same helper for the part after the point.
 */
#include "core/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace ombrix {
namespace {

struct LocalParts {
  std::tm tm{};
  std::int64_t nanos = 0;  // fraction of the second
};

LocalParts Local(Clock::time_point when) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // floor, unlike a truncating cast, keeps the fraction non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalParts p;
  p.nanos = (since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  localtime_r(&t, &p.tm);
  return p;
}

// Fraction digits of `nanos` without trailing zeros, with the leading point; empty for 0.
std::string Fraction(std::int64_t nanos, bool trim) {
  if (nanos == 0 && trim) return "";
  char buf[16];
  // Padding to nine digits gives each digit its place: 5000000 becomes ".005000000", trimmed to
  // ".005". Trimming stops at a non-zero digit, since a zero fraction has already returned.
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (trim && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::string FormatRFC3339(const Instant& when) {
  if (!when) return "0001-01-01T00:00:00Z";
  LocalParts p = Local(*when);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &p.tm);
  std::string out = date + Fraction(p.nanos, true);
  // tm_gmtoff is in seconds east of UTC: -12600 gives -210 minutes, printed as "-03:30". The sign
  // is written apart from the digits, so it survives when the hour part is zero.
  long off = p.tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60,
                (off < 0 ? -off : off) % 60);
  return out + zone;
}

std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  auto ms = std::chrono::duration_cast<milliseconds>(d);  // truncates toward zero
  auto rest = d - ms;
  // Halves round away from zero: 1.5 ms gives 2 ms and -1.5 ms gives -2 ms. `rest` has the sign of
  // `d`, so at most one of the two adjustments applies.
  if (rest >= std::chrono::microseconds(500)) ms += milliseconds(1);
  if (rest <= -std::chrono::microseconds(500)) ms -= milliseconds(1);
  return ms;
}

// Larger units appear only when needed, but those below them are kept even at zero: 90 s gives
// "1m30s", 3600 s gives "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // given back in unsigned arithmetic.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  char buf[64];
  if (u < 1000000000ULL) {  // below one second: the largest fitting unit with a fraction
    const char* unit = "ns";
    std::uint64_t scale = 1;
    if (u >= 1000000ULL)
      unit = "ms", scale = 1000000ULL;
    else if (u >= 1000ULL)
      unit = "\xC2\xB5s", scale = 1000ULL;
    // The remainder is scaled to billionths, the unit Fraction expects: 1500 ns leaves 500, times
    // 1000000 is 500000000, which prints as ".5" after the 1.
    std::string frac =
        scale == 1 ? "" : Fraction(static_cast<std::int64_t>((u % scale) * (1000000000ULL / scale)), true);
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u / scale));
    return sign + buf + frac + unit;
  }
  std::uint64_t secs = u / 1000000000ULL;
  std::string frac = Fraction(static_cast<std::int64_t>(u % 1000000000ULL), true);
  std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lluh%llum%llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%llum%llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(s));
  }
  return sign + buf + frac + "s";
}

std::string FileTimeStamp(Clock::time_point when) {
  LocalParts p = Local(when);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%S", &p.tm);
  // Left untrimmed so that the stamps keep one width, with ".000000000" for a whole second.
  return date + Fraction(p.nanos, false);
}

std::int64_t ToJSTime(Clock::time_point when) {
  // The division truncates toward zero: -1500000 ns gives -1.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 1000000;
}

Clock::time_point FromJSTime(std::int64_t js_time) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(js_time)));
}

std::string ConsoleTimeStamp(Clock::time_point when) {
  LocalParts p = Local(when);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &p.tm);
  // The fraction is dropped, not rounded: 12:00:00.999 shows as 12:00:00.
  return date;
}

}  // namespace ombrix

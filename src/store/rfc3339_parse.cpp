/*
 * Reads RFC 3339 text by consuming a string_view from the front. Each helper removes what it
 * matched and signals failure with nullopt, so ParseRFC3339 must call them in the order in which
 * the fields appear, and anything left over at the end makes the text invalid. Calendar and
 * time-of-day ranges are checked once the whole form has matched. The result is then computed in
 * whole UTC seconds, with the fraction added last.
 */
#include "store/rfc3339_parse.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace ombrix {
namespace {

// Consumes exactly `digits` decimal digits from the front of `text`.
std::optional<int> Number(std::string_view& text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  int n = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  text.remove_prefix(digits);
  return n;
}

bool Consume(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Nanoseconds of ".ddd..." at the front of `text` (0 without a fraction).
std::optional<std::int64_t> Fraction(std::string_view& text) {
  if (!Consume(text, '.')) return 0;
  std::int64_t nanos = 0;
  std::size_t count = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    // Digits past the ninth are still counted and consumed but add nothing, so nanos stays below
    // 1'000'000'000.
    if (count++ < 9) nanos = nanos * 10 + (text.front() - '0');
    text.remove_prefix(1);
  }
  if (count == 0) return std::nullopt;
  // ".5" leaves nanos at 5 and count at 1; eight multiplications make it 500'000'000.
  for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  return nanos;
}

// Offset east of UTC in seconds.
std::optional<int> Offset(std::string_view& text) {
  if (Consume(text, 'Z')) return 0;
  int sign = Consume(text, '+') ? 1 : Consume(text, '-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = Number(text, 2);
  if (!hours || !Consume(text, ':')) return std::nullopt;
  auto minutes = Number(text, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

std::optional<Instant> ParseRFC3339(std::string_view text) {
  // This instant lies far outside the limit checked below, so it must be caught first. The result
  // holds an unset Instant, whereas nullopt means failure.
  if (text == "0001-01-01T00:00:00Z") return Instant();
  auto year = Number(text, 4);
  if (!year || !Consume(text, '-')) return std::nullopt;
  auto month = Number(text, 2);
  if (!month || !Consume(text, '-')) return std::nullopt;
  auto day = Number(text, 2);
  if (!day || !Consume(text, 'T')) return std::nullopt;
  auto hour = Number(text, 2);
  if (!hour || !Consume(text, ':')) return std::nullopt;
  auto minute = Number(text, 2);
  if (!minute || !Consume(text, ':')) return std::nullopt;
  auto second = Number(text, 2);
  if (!second) return std::nullopt;
  auto nanos = Fraction(text);
  if (!nanos) return std::nullopt;
  auto offset = Offset(text);
  if (!offset || !text.empty()) return std::nullopt;

  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Local time minus the offset is UTC: 02:00:00+02:00 loses 7200 seconds and becomes midnight.
  std::int64_t secs = sys_days(date).time_since_epoch().count() * std::int64_t{86400} + *hour * 3600 +
                      *minute * 60 + *second - *offset;
  // Whole seconds that fit the clock's nanosecond count, with room for the fraction.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Instant(Clock::time_point(duration_cast<Clock::duration>(seconds(secs) + nanoseconds(*nanos))));
}

}  // namespace ombrix

// See cron_schedule.h.
//
// The file has three parts: time zones (a reader of the zone database's TZif files and
// of the POSIX rules that extend them), the definition parser, and the search for the
// next activation.
#include "service/cron_schedule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace ombrix::service {
namespace {

constexpr std::int64_t kDay = 86400;

// Integer division in C++ truncates towards zero, which would put times before 1970 on the wrong
// day. FloorDiv(-1, 86400) is -1, the last day of 1969, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day))
      .time_since_epoch()
      .count();
}

std::chrono::year_month_day CivilFromDays(std::int64_t days) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
}

unsigned WeekdayOf(std::int64_t days) {  // 0 is Sunday
  return std::chrono::weekday(std::chrono::sys_days(std::chrono::days(days))).c_encoding();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty text does not count as digits, so a step or value left blank is refused by the callers.
bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// The end of the run of digits that starts at `from`.
std::size_t DigitsEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && IsDigit(s[from])) ++from;
  return from;
}

// The value of decimal digits, or nothing when it is above `cap`.
std::optional<std::int64_t> DigitsValue(std::string_view digits, std::int64_t cap) {
  std::int64_t v = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Both tests come before the multiplication, so v cannot overflow even when the cap is the
    // largest 64-bit value. With cap 59, "59" passes as 50 <= 59 - 9, while "60" stops at its
    // second digit because 6 > 5.
    if (v > cap / 10 || v * 10 > cap - digit) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---------------------------------------------------------------------------------------
// POSIX zone rules ("CET-1CEST,M3.5.0,M10.5.0/3"): the tail of every TZif file, which
// describes the zone after its table of transitions ends, and one form of $TZ.

// The day (and local time of day) of a daylight-saving change within a year.
struct RuleDate {
  enum class Kind { kJulian, kZeroBased, kMonthWeek } kind = Kind::kMonthWeek;
  int month = 0, week = 0, day = 0;  // "Mm.w.d"; `day` alone for the day-number forms
  std::int32_t time = 7200;          // local seconds after midnight; may be negative

  // Gives the day only; Changes adds the time of day and the offset.
  std::int64_t DaysSince1970(int year) const {
    const bool leap = std::chrono::year(year).is_leap();
    switch (kind) {
      case Kind::kJulian:  // "Jn": 1-365, February 29 is never counted
        // Day 60 is March 1 in every year. In a common year that is 59 days after January 1; in a
        // leap year the extra 1 makes it 60, stepping over February 29.
        return DaysFromCivil(year, 1, 1) + day - 1 + (leap && day >= 60 ? 1 : 0);
      case Kind::kZeroBased:  // "n": 0-365, February 29 is counted
        return DaysFromCivil(year, 1, 1) + day;
      case Kind::kMonthWeek:
        break;
    }
    const std::int64_t first = DaysFromCivil(year, static_cast<unsigned>(month), 1);
    const std::int64_t next_month = month == 12 ? DaysFromCivil(year + 1, 1, 1)
                                                : DaysFromCivil(year, static_cast<unsigned>(month) + 1, 1);
    // Finds the first such weekday of the month, then adds whole weeks. For M10.5.0 in 2024,
    // October 1 is a Tuesday (2), so the first Sunday is 5 days on, October 6; four more weeks
    // give November 3, which the loop below brings back to October 27.
    std::int64_t d = first + (day - static_cast<int>(WeekdayOf(first)) + 7) % 7 + (week - 1) * 7;
    while (d >= next_month) d -= 7;  // week 5 means the last such weekday
    return d;
  }
};

// A zone without a transition table, or the time after its table ends. Offsets are seconds to add
// to UTC, so zones east of Greenwich are positive. Changes reads dst_offset unchecked, so callers
// test it first.
struct PosixRule {
  std::int32_t std_offset = 0;
  std::optional<std::int32_t> dst_offset;  // set when the zone observes daylight saving
  RuleDate start, end;

  // The instants daylight saving starts and ends in `year`.
  std::pair<std::int64_t, std::int64_t> Changes(int year) const {
    // Each change is written in the local time in force just before it: the start in standard
    // time, the end in daylight time. For CET, a start at 02:00 less 3600 and an end at 03:00 less
    // 7200 both fall at 01:00 UTC.
    return {start.DaysSince1970(year) * kDay + start.time - std_offset,
            end.DaysSince1970(year) * kDay + end.time - *dst_offset};
  }

  static int YearOf(std::int64_t local) {
    return static_cast<int>(CivilFromDays(FloorDiv(local, kDay)).year());
  }

  std::int32_t OffsetAt(std::int64_t utc) const {
    if (!dst_offset) return std_offset;
    const auto [on, off] = Changes(YearOf(utc + std_offset));
    // In the southern hemisphere daylight saving spans the turn of the year.
    const bool dst = on < off ? (on <= utc && utc < off) : !(off <= utc && utc < on);
    return dst ? *dst_offset : std_offset;
  }

  std::optional<std::int64_t> NextTransition(std::int64_t utc) const {
    if (!dst_offset) return std::nullopt;
    std::optional<std::int64_t> best;
    const int year = YearOf(utc + std_offset);
    // The neighbouring years are searched too, because a rule time of up to 167 hours either way
    // can push a change over the turn of the year. Start and end come in either order, so the
    // smallest instant after `utc` is kept.
    for (int y = year - 1; y <= year + 2; ++y) {
      const auto [on, off] = Changes(y);
      for (std::int64_t t : {on, off})
        if (t > utc && (!best || t < *best)) best = t;
    }
    return best;
  }
};

// Reads a rule from left to right, with i_ as the shared position. The helpers may leave i_ moved
// after a failure, so Read gives up at the first false instead of trying another form, and a
// reader serves for one Read.
class PosixRuleReader {
 public:
  explicit PosixRuleReader(std::string_view text) : s_(text) {}

  std::optional<PosixRule> Read() {
    PosixRule rule;
    std::int32_t west = 0;
    if (!Name() || !Offset(west)) return std::nullopt;
    // The text counts offsets as positive west of Greenwich, the reverse of std_offset: "CET-1"
    // reads as -3600 and becomes 3600.
    rule.std_offset = -west;
    if (AtEnd()) return rule;
    if (!Name()) return std::nullopt;
    // Daylight time is one hour ahead of standard time unless the text gives an offset of its own.
    rule.dst_offset = rule.std_offset + 3600;
    if (!AtEnd() && Peek() != ',') {
      if (!Offset(west)) return std::nullopt;
      rule.dst_offset = -west;
    }
    if (AtEnd()) {  // no dates: the customary United States rule
      rule.start = {RuleDate::Kind::kMonthWeek, 3, 2, 0, 7200};
      rule.end = {RuleDate::Kind::kMonthWeek, 11, 1, 0, 7200};
      return rule;
    }
    // Text left over after the second date makes the whole rule invalid.
    if (!Accept(',') || !Date(rule.start) || !Accept(',') || !Date(rule.end) || !AtEnd()) return std::nullopt;
    return rule;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // The zero character at the end is no letter, digit or separator, so the helpers stop there
  // without a bounds check of their own.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  static bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

  bool Name() {  // three or more letters, or anything quoted in angle brackets
    const std::size_t begin = i_;
    if (Accept('<')) {
      while (!AtEnd() && Peek() != '>') ++i_;
      // The length includes both brackets, so "<+03>" with its 5 characters is the shortest form
      // accepted.
      return Accept('>') && i_ - begin >= 5;
    }
    while (IsAlpha(Peek())) ++i_;
    return i_ - begin >= 3;
  }

  bool Number(int& out, int max) {
    const std::size_t begin = i_;
    while (IsDigit(Peek())) ++i_;
    // No digits, or more than three, is a failure. A value above `max` also fails, after `out` has
    // been set to 0.
    if (i_ == begin || i_ - begin > 3) return false;
    const auto value = DigitsValue(s_.substr(begin, i_ - begin), max);
    out = static_cast<int>(value.value_or(0));
    return value.has_value();
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as TZif version 3 allows.
  bool Offset(std::int32_t& out) {
    const bool negative = Accept('-');
    if (!negative) Accept('+');
    int h = 0, m = 0, sec = 0;
    if (!Number(h, 167)) return false;
    // Seconds are looked for only after minutes. "-5:30" comes out as -19800, which Read then
    // turns into 19800 for a zone east of Greenwich.
    if (Accept(':') && (!Number(m, 59) || (Accept(':') && !Number(sec, 59)))) return false;
    out = (negative ? -1 : 1) * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool Date(RuleDate& date) {
    if (Accept('M')) {
      date.kind = RuleDate::Kind::kMonthWeek;
      if (!Number(date.month, 12) || date.month < 1 || !Accept('.') || !Number(date.week, 5) ||
          date.week < 1 || !Accept('.') || !Number(date.day, 6))
        return false;
    } else {
      const bool julian = Accept('J');
      date.kind = julian ? RuleDate::Kind::kJulian : RuleDate::Kind::kZeroBased;
      // "J0" is refused because that form counts from 1, while the plain form starts at 0.
      if (!Number(date.day, 365) || (julian && date.day < 1)) return false;
    }
    // Set before the optional "/time" is read, since Offset writes its result only on success and
    // a date without a time means 02:00.
    date.time = 7200;
    return !Accept('/') || Offset(date.time);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------
// Zones from TZif files (RFC 8536): a table of transitions, then the POSIX rule.

class TableZone final : public TimeZone {
 public:
  // `times` and `offsets_after` run in parallel: offsets_after[i] holds from times[i] up to the
  // next transition. Both may be empty, which leaves the rule, or else `offset_before`, to cover
  // all time.
  TableZone(std::string name, std::vector<std::int64_t> times, std::vector<std::int32_t> offsets_after,
            std::int32_t offset_before, std::optional<PosixRule> rule)
      : name_(std::move(name)),
        times_(std::move(times)),
        offsets_after_(std::move(offsets_after)),
        offset_before_(offset_before),
        rule_(std::move(rule)) {}

  const std::string& name() const override { return name_; }

  std::int32_t OffsetAt(std::int64_t utc) const override {
    // The rule takes over from the last transition itself, so the last table offset is used only
    // when there is no rule.
    if (rule_ && (times_.empty() || utc >= times_.back())) return rule_->OffsetAt(utc);
    // Finds the first transition after `utc`, so the one before it is in force, and at the very
    // second of a transition the new offset applies. With times 100 and 200, second 100 finds 200
    // and takes index 0; second 99 takes `offset_before_`.
    const auto it = std::upper_bound(times_.begin(), times_.end(), utc);
    return it == times_.begin() ? offset_before_
                                : offsets_after_[static_cast<std::size_t>(it - times_.begin() - 1)];
  }

  // The answer is strictly later than `utc`. InstantOf steps from one transition to the next and
  // relies on this to advance.
  std::optional<std::int64_t> NextTransition(std::int64_t utc) const override {
    const auto it = std::upper_bound(times_.begin(), times_.end(), utc);
    if (it != times_.end()) return *it;
    if (rule_) return rule_->NextTransition(utc);
    return std::nullopt;
  }

 private:
  std::string name_;
  std::vector<std::int64_t> times_;  // ascending
  std::vector<std::int32_t> offsets_after_;
  std::int32_t offset_before_;
  std::optional<PosixRule> rule_;  // after the last transition of the table
};

// A cursor over bytes that does not check its reads; the callers ask Has first. That keeps pos_
// within the data, which in turn keeps the unsigned subtraction in Has from wrapping.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  bool Has(std::size_t n) const { return data_.size() - pos_ >= n; }
  // REQUIRES: Has(n)
  std::string_view Take(std::size_t n) {
    const std::string_view taken = data_.substr(pos_, n);
    pos_ += n;
    return taken;
  }
  // A big-endian two's-complement number of 4 or 8 bytes. REQUIRES: Has(width)
  std::int64_t Signed(std::size_t width) {
    std::uint64_t v = 0;
    // Without the cast, a byte above 127 could be sign-extended and overwrite the higher bytes
    // already gathered.
    for (char c : Take(width)) v = v << 8 | static_cast<unsigned char>(c);
    // A 4-byte number is narrowed to 32 bits first so that its top bit acts as the sign: FF FF F1
    // F0 gives -3600 rather than a large positive number.
    return width == 4 ? std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(v))}
                      : static_cast<std::int64_t>(v);
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct TzifCounts {
  char version = 0;
  std::size_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;

  // Bytes of the data block that follows the header, for times of `width` bytes.
  std::size_t BlockSize(std::size_t width) const {
    // Each transition has its time and a one-byte type index, and each type takes six bytes. With
    // 8-byte times, two transitions, one type and 4 name characters make 16 + 2 + 6 + 4 = 28
    // bytes.
    return time * width + time + type * 6 + chars + leap * (width + 4) + isstd + isut;
  }
};

std::optional<TzifCounts> ReadTzifHeader(ByteReader& in) {
  // The header is 44 bytes: 4 of signature, 1 of version, 15 unused and six counts of 4 bytes.
  if (!in.Has(44) || in.Take(4) != "TZif") return std::nullopt;
  TzifCounts c;
  c.version = in.Take(1)[0];
  in.Take(15);
  // The order of this list is the order of the counts in the header. The cast to unsigned keeps a
  // count with its top bit set from turning negative before it becomes a size.
  for (std::size_t* count : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars})
    *count = static_cast<std::uint32_t>(in.Signed(4));
  return c;
}

// The zone a TZif file describes, or null when the data is not a valid TZif file.
// Leap-second records are skipped: instants here count no leap seconds.
TimeZonePtr ParseTzif(std::string_view data, std::string name) {
  ByteReader in(data);
  auto counts = ReadTzifHeader(in);
  std::size_t width = 4;
  if (counts && counts->version >= '2') {  // skip the 32-bit block for the 64-bit one
    // The size of the whole block is checked before it is taken, because Take itself does not
    // check.
    if (!in.Has(counts->BlockSize(4))) return nullptr;
    in.Take(counts->BlockSize(4));
    counts = ReadTzifHeader(in);
    width = 8;
  }
  // One check covers the reads up to the end of the block. A file without types is refused because
  // the first type's offset is needed at the end.
  if (!counts || counts->type == 0 || !in.Has(counts->BlockSize(width))) return nullptr;
  const TzifCounts& c = *counts;
  std::vector<std::int64_t> times(c.time);
  for (auto& t : times) t = in.Signed(width);
  // A view into `data`, one index byte per transition, in the order of `times`.
  const std::string_view type_of = in.Take(c.time);
  std::vector<std::int32_t> type_offsets(c.type);
  for (auto& offset : type_offsets) {
    offset = static_cast<std::int32_t>(in.Signed(4));
    in.Take(2);  // daylight-saving flag and abbreviation index
  }
  // Skips the rest of the block, so that the reader stands at the footer with the rule.
  in.Take(c.chars + c.leap * (width + 4) + c.isstd + c.isut);
  std::vector<std::int32_t> offsets_after;
  for (char index : type_of) {
    // The index comes from the file and selects from `type_offsets`, so one beyond the types read
    // makes the file invalid.
    if (static_cast<unsigned char>(index) >= c.type) return nullptr;
    offsets_after.push_back(type_offsets[static_cast<unsigned char>(index)]);
  }
  // The times must rise strictly: TableZone searches them by halves, and equal times would leave
  // two offsets for one instant.
  if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) != times.end()) return nullptr;
  std::optional<PosixRule> rule;
  const std::string_view rest = in.Rest();
  // The rule stands between two newlines, and only files with the 64-bit block have it. When it is
  // missing, empty or unreadable, the zone keeps the table's last offset after the last
  // transition.
  if (width == 8 && rest.size() > 2 && rest[0] == '\n') {
    const auto end = rest.find('\n', 1);
    if (end != std::string_view::npos) rule = PosixRuleReader(rest.substr(1, end - 1)).Read();
  }
  // The first type's offset serves for the time before the first transition, and for all time when
  // there is neither a transition nor a rule.
  return std::make_shared<TableZone>(std::move(name), std::move(times), std::move(offsets_after),
                                     type_offsets[0], std::move(rule));
}

TimeZonePtr FixedZone(std::string name, std::int32_t offset) {
  return std::make_shared<TableZone>(std::move(name), std::vector<std::int64_t>{},
                                     std::vector<std::int32_t>{}, offset, std::nullopt);
}

TimeZonePtr LoadZoneFile(const std::string& path, std::string name) {
  constexpr std::size_t kMaxSize = 1 << 20;  // real zone files are a few kilobytes
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // One byte more than the limit is asked for, so an oversized file shows by its length instead of
  // being cut and parsed in part.
  std::string data(kMaxSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxSize) return nullptr;
  return ParseTzif(data, std::move(name));
}

std::string ZoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// Names of the zone database ("America/Argentina/Buenos_Aires", "Etc/GMT+5"); anything
// else, in particular a path that leaves the database folder, is refused.
bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/' ||
      name.find("//") != std::string_view::npos)
    return false;
  // The dot is not among the accepted characters, so a name cannot contain ".." and climb out of
  // the folder.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+' || c == '-' || c == '/';
  });
}

// With TZ unset the system's zone file decides. Otherwise the value is tried as a file path or a
// database name, then as a POSIX rule, so a name that is also a rule, such as "EST5EDT", is taken
// from the database if it is there. What cannot be used ends as offset 0, not as an error.
TimeZonePtr DetermineLocalZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    if (auto zone = LoadZoneFile("/etc/localtime", "Local")) return zone;
    return FixedZone("Local", 0);
  }
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  // A TZ that is set but empty means UTC, unlike one that is not set.
  if (value.empty()) return FixedZone("Local", 0);
  TimeZonePtr zone;
  if (value.front() == '/')
    zone = LoadZoneFile(std::string(value), "Local");
  else if (ValidZoneName(value))
    zone = LoadZoneFile(ZoneDirectory() + "/" + std::string(value), "Local");
  if (zone) return zone;
  // A rule with dates, such as "CET-1CEST,M3.5.0,M10.5.0/3", gets here because its commas and dots
  // rule it out as a database name.
  if (auto rule = PosixRuleReader(value).Read())
    return std::make_shared<TableZone>("Local", std::vector<std::int64_t>{}, std::vector<std::int32_t>{},
                                       rule->std_offset, rule);
  return FixedZone("Local", 0);
}

// ---------------------------------------------------------------------------------------
// Definitions.

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldRange {
  std::string_view label;
  int min, max;
  std::span<const std::string_view> names;  // names of min, min + 1, ...
  std::string_view name_kind;

  // Sets the bits from `min` to `max`; for the day of month that is bits 1 to 31. The highest
  // `max` is 59, which keeps the shift within 64 bits.
  std::uint64_t All() const {
    return ((std::uint64_t{1} << (max + 1)) - 1) & ~((std::uint64_t{1} << min) - 1);
  }
};

// The order is that of the fields in a definition, and ParseFields picks its results by the same
// index.
constexpr std::array<FieldRange, 5> kFields = {{
    {"minute", 0, 59, {}, {}},
    {"hour", 0, 23, {}, {}},
    {"day-of-month", 1, 31, {}, {}},
    {"month", 1, 12, kMonthNames, "month"},
    {"day-of-week", 0, 6, kDayNames, "weekday"},
}};

struct Descriptor {
  std::string_view name, fields;
};
// The names are in lower case because Parse lowers the word before comparing. The fields have to
// be valid, as Parse takes their result without looking for an error.
constexpr std::array<Descriptor, 7> kDescriptors = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

CronResult<int> ParseValue(std::string_view text, const FieldRange& field) {
  if (AllDigits(text)) {
    // The field's maximum is the cap, so a long row of digits ends as out of range and not as an
    // overflow.
    const auto value = DigitsValue(text, field.max);
    if (!value || *value < field.min)
      return CronError{std::string(text) + " is out of range " + std::to_string(field.min) + "-" +
                       std::to_string(field.max)};
    return static_cast<int>(*value);
  }
  // A name's place in the list gives its value: "jan" is 1 + 0 and "Tue" is 0 + 2.
  for (std::size_t i = 0; i < field.names.size(); ++i)
    if (EqualNoCase(text, field.names[i])) return field.min + static_cast<int>(i);
  if (field.names.empty()) return CronError{Quoted(text) + " is not a number"};
  return CronError{Quoted(text) + " is neither a number nor a " + std::string(field.name_kind) + " name"};
}

// One item of a field's list: "*", "?", N, A-B, */S, A-B/S or A/S.
CronResult<std::uint64_t> ParseItem(std::string_view item, const FieldRange& field) {
  if (item.empty()) return CronError{"empty list item"};
  const auto slash = item.find('/');
  const std::string_view base = item.substr(0, slash);
  std::int64_t step = 1;
  if (slash != std::string_view::npos) {
    const std::string_view digits = item.substr(slash + 1);
    if (!AllDigits(digits)) return CronError{"step " + Quoted(digits) + " is not a number"};
    step = DigitsValue(digits, 1000).value_or(1000);  // any step beyond the range selects one value
    if (step == 0) return CronError{"step must be at least 1"};
  }
  int low = field.min, high = field.max;
  if (base != "*" && base != "?") {
    const auto dash = base.find('-');
    // Without a dash, `dash` is npos and `dash + 1` wraps to 0, which cannot equal the size of a
    // base that is not empty.
    if (base.empty() || dash == 0 || dash + 1 == base.size())
      return CronError{Quoted(item) + " is not a value, range or step"};
    auto first = ParseValue(base.substr(0, dash), field);
    if (!first.ok()) return CronError{first.error()};
    low = first.value();
    // A single value with a step runs to the end of the field, one without a step stands alone.
    // For minutes, "5/20" selects 5, 25 and 45, "10-30/10" selects 10, 20 and 30, and "5" just 5.
    high = slash == std::string_view::npos ? low : field.max;
    if (dash != std::string_view::npos) {
      auto last = ParseValue(base.substr(dash + 1), field);
      if (!last.ok()) return CronError{last.error()};
      high = last.value();
      // Ranges do not wrap around: "FRI-MON" is 5 to 1 and is refused.
      if (high < low) return CronError{"range " + std::string(base) + " ends before it starts"};
    }
  }
  std::uint64_t bits = 0;
  // `low` is at most `high` here, so at least one bit is set. NextLocalMinute counts on that when
  // it looks for the first selected month.
  for (std::int64_t v = low; v <= high; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

CronResult<std::uint64_t> ParseField(std::string_view text, const FieldRange& field) {
  std::uint64_t bits = 0;
  for (std::size_t begin = 0;;) {
    const auto comma = text.find(',', begin);
    // Without a further comma the count is huge and substr cuts it to the end of the text. A
    // trailing comma, as in "1,", leaves an empty item, which ParseItem refuses.
    auto item = ParseItem(text.substr(begin, comma - begin), field);
    if (!item.ok())
      return CronError{std::string(field.label) + " field " + Quoted(text) + ": " + item.error()};
    bits |= item.value();
    if (comma == std::string_view::npos) return bits;
    begin = comma + 1;
  }
}

std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = text.find_first_not_of(" \t"); begin != std::string_view::npos;) {
    const auto end = text.find_first_of(" \t", begin);
    parts.push_back(text.substr(begin, end - begin));
    // When the last part runs to the end, `end` is npos, this search finds nothing and the loop
    // stops.
    begin = text.find_first_not_of(" \t", end);
  }
  return parts;
}

CronResult<CronFields> ParseFields(std::string_view text) {
  const std::vector<std::string_view> parts = SplitBlanks(text);
  if (parts.size() != kFields.size())
    return CronError{"expected 5 fields (minute hour day-of-month month day-of-week) but found " +
                     std::to_string(parts.size()) + (parts.size() == 6 ? "; there is no seconds field" : "")};
  std::array<std::uint64_t, kFields.size()> bits{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto field = ParseField(parts[i], kFields[i]);
    if (!field.ok()) return CronError{field.error()};
    bits[i] = field.value();
  }
  CronFields fields;
  fields.minutes = bits[0];
  // Nothing is lost in 32 bits, since the highest bit among these four fields is 31, for the day
  // of month.
  fields.hours = static_cast<std::uint32_t>(bits[1]);
  fields.days = static_cast<std::uint32_t>(bits[2]);
  fields.months = static_cast<std::uint32_t>(bits[3]);
  fields.weekdays = static_cast<std::uint32_t>(bits[4]);
  fields.days_restrict = bits[2] != kFields[2].All();
  fields.weekdays_restrict = bits[4] != kFields[4].All();
  return fields;
}

struct DurationUnit {
  std::string_view text;
  std::int64_t nanos;
  std::size_t exact_digits;  // fraction digits that still amount to whole nanoseconds
};
// ParseInterval takes the first unit that starts the remaining text, so "ms" has to stand before
// "m"; otherwise "5ms" would read as five minutes followed by a stray "s".
constexpr std::array<DurationUnit, 8> kDurationUnits = {{
    {"ns", 1, 0},
    {"us", 1'000, 3},
    {"\xC2\xB5s", 1'000, 3},  // micro sign
    {"\xCE\xBCs", 1'000, 3},  // Greek small letter mu
    {"ms", 1'000'000, 6},
    {"s", 1'000'000'000, 9},
    {"m", 60'000'000'000, 10},
    {"h", 3'600'000'000'000, 11},
}};

// `whole`.`fraction` times the unit, in nanoseconds; nothing when it does not fit.
std::optional<std::int64_t> UnitAmount(std::string_view whole, std::string_view fraction,
                                       const DurationUnit& unit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Capping the count at the largest multiple that fits keeps the product with `unit.nanos` from
  // overflowing.
  const auto count = whole.empty() ? std::optional<std::int64_t>(0) : DigitsValue(whole, kMax / unit.nanos);
  if (!count) return std::nullopt;
  // Digits beyond `exact_digits` add less than a nanosecond.
  const std::string_view kept = fraction.substr(0, unit.exact_digits);
  std::int64_t scale = 1;
  for (std::size_t i = 0; i < kept.size(); ++i) scale *= 10;
  // The digits kept are few enough for `scale` to divide the unit exactly. In "1.5m" the kept "5"
  // has scale 10, so the part is 5 * 6,000,000,000 ns, or 30 seconds, and the whole amount is 90
  // seconds.
  const std::int64_t part = kept.empty() ? 0 : *DigitsValue(kept, kMax) * (unit.nanos / scale);
  if (*count * unit.nanos > kMax - part) return std::nullopt;
  return *count * unit.nanos + part;
}

// The interval of "@every": decimal numbers, each with a unit ("1h30m", "1.5m", "2s500ms"),
// cut to whole seconds.
CronResult<std::chrono::seconds> ParseInterval(std::string_view text) {
  const CronError invalid{"@every: " + Quoted(text) + " is not a duration such as 1h30m"};
  std::string_view s = text;
  // A minus sign is read and not refused at once, so that "-5s" is reported as too short and not
  // as malformed.
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return invalid;
  // With nothing left to read, the loop is skipped and the total of 0 is reported below as shorter
  // than one second.
  if (s == "0") s = {};    // the one number that needs no unit
  std::int64_t total = 0;  // nanoseconds
  while (!s.empty()) {
    std::size_t end = DigitsEnd(s, 0);
    const std::string_view whole = s.substr(0, end);
    std::string_view fraction;
    if (end < s.size() && s[end] == '.') {
      const std::size_t fraction_begin = end + 1;
      end = DigitsEnd(s, fraction_begin);
      fraction = s.substr(fraction_begin, end - fraction_begin);
    }
    // Digits on one side of the point are enough: ".5h" and "1.h" pass, a point alone does not.
    if (whole.empty() && fraction.empty()) return invalid;
    s.remove_prefix(end);
    const auto unit = std::find_if(kDurationUnits.begin(), kDurationUnits.end(),
                                   [&](const DurationUnit& u) { return s.starts_with(u.text); });
    if (unit == kDurationUnits.end()) return invalid;
    s.remove_prefix(unit->text.size());
    const auto amount = UnitAmount(whole, fraction, *unit);
    // Compared with the room left, because adding first could overflow.
    if (!amount || *amount > std::numeric_limits<std::int64_t>::max() - total)
      return CronError{"@every: duration " + Quoted(text) + " is too long"};
    total += *amount;
  }
  if (negative || total < 1'000'000'000)
    return CronError{"@every: duration " + Quoted(text) + " is shorter than one second"};
  // A rest below one second is dropped: "2s500ms" is 2,500,000,000 ns and gives 2 seconds.
  return std::chrono::seconds(total / 1'000'000'000);
}

// ---------------------------------------------------------------------------------------
// Activations.

// The latest whole second at or before `t`, in seconds since 1970.
std::int64_t WholeSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<Clock::time_point> ToTimePoint(std::int64_t seconds) {
  // Clock may count in units finer than a second and so cover fewer seconds than 64 bits can hold.
  // Staying strictly inside the limit keeps the conversion below from overflowing.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

// The instant that stands for the local time `local` in `zone`. A local time that
// occurs twice (the clocks went back) stands for its first occurrence; one that does
// not occur (the clocks jumped over it) stands for the end of the jump.
std::int64_t InstantOf(const TimeZone& zone, std::int64_t local) {
  constexpr std::int64_t kReach = 2 * kDay;  // beyond any zone's offset from UTC
  std::int64_t from = local - kReach;        // the offset holds from `from` until `change`
  std::int32_t offset = zone.OffsetAt(from);
  // Each pass tries the offset of one stretch between transitions and takes the result if it falls
  // before the stretch ends. Going forward in time makes the earlier of two occurrences win.
  for (;;) {
    const std::int64_t candidate = local - offset;
    // Not possible on the first pass, which starts two days back. Say the offset goes from 3600 to
    // 7200 at instant C and `local` is C + 5400: the old offset gives C + 1800, past the change,
    // and the new one C - 1800, before it, so the answer is C.
    if (candidate < from) return from;  // the change at `from` jumped over `local`
    const std::optional<std::int64_t> change = zone.NextTransition(from);
    if (!change || candidate < *change) return candidate;
    from = *change;
    offset = zone.OffsetAt(from);
  }
}

// The lowest set bit at or above `from`, or -1. With bits 0, 15 and 30 set, 16 gives 30 and 31
// gives -1. Shifting by 64 would be undefined, hence the first test.
int NextBit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

// Fields with a restricted day of month such as 29 or 31 match at least once in nine
// years (leap days can be eight years apart); a search that long has failed for good.
constexpr std::int64_t kSearchDays = 9 * 366;

}  // namespace

CronResult<TimeZonePtr> LocateTimeZone(std::string_view name) {
  if (name == "Local") return LocalTimeZone();
  // Checked before the name becomes part of a file path.
  if (!ValidZoneName(name)) return CronError{"invalid time zone name " + Quoted(name)};
  static auto* const mutex = new std::mutex;  // never destroyed: schedules may outlive main
  static auto* const cache = new std::map<std::string, TimeZonePtr, std::less<>>;
  // Held while the file is read too, so two callers asking for the same zone do not both load it.
  // Names that fail are not remembered and are looked up again next time.
  std::lock_guard lock(*mutex);
  if (const auto it = cache->find(name); it != cache->end()) return it->second;
  TimeZonePtr zone = LoadZoneFile(ZoneDirectory() + "/" + std::string(name), std::string(name));
  // UTC works even on a system without the zone database.
  if (!zone && name == "UTC") zone = FixedZone("UTC", 0);
  if (!zone) return CronError{"unknown time zone " + Quoted(name)};
  cache->emplace(std::string(name), zone);
  return zone;
}

TimeZonePtr LocalTimeZone() {
  // Worked out once, on first use; a later change of TZ has no effect on this process.
  static const auto* const local = new TimeZonePtr(DetermineLocalZone());
  return *local;
}

CronResult<CronSchedule> CronSchedule::Parse(std::string_view definition, TimeZonePtr default_zone) {
  std::string_view text = Trim(definition);
  TimeZonePtr zone = std::move(default_zone);
  if (text.starts_with("TZ=") || text.starts_with("CRON_TZ=")) {
    const auto blank = text.find_first_of(" \t");
    const std::string_view prefix = text.substr(0, blank);
    if (blank == std::string_view::npos) return CronError{"missing schedule after " + Quoted(prefix)};
    // Cutting after the first "=" serves both prefixes. An empty name, as in "TZ= 0 0 * * *", is
    // refused by ValidZoneName.
    auto located = LocateTimeZone(prefix.substr(prefix.find('=') + 1));
    if (!located.ok()) return CronError{located.error()};
    zone = std::move(located).value();
    text = Trim(text.substr(blank));
  }
  if (text.empty()) return CronError{"empty cron definition"};
  if (text.front() != '@') {
    auto fields = ParseFields(text);
    if (!fields.ok()) return CronError{fields.error()};
    return CronSchedule(std::move(zone), fields.value(), std::nullopt);
  }
  const auto blank = text.find_first_of(" \t");
  const std::string word = Lower(text.substr(0, blank));
  const std::string_view rest =
      blank == std::string_view::npos ? std::string_view() : Trim(text.substr(blank));
  if (word == "@every") {
    if (rest.empty()) return CronError{"@every needs a duration such as 1h30m"};
    auto interval = ParseInterval(rest);
    if (!interval.ok()) return CronError{interval.error()};
    // The fields stay empty because Next answers from the interval before it looks at them or at
    // the zone.
    return CronSchedule(std::move(zone), CronFields{}, interval.value());
  }
  for (const Descriptor& descriptor : kDescriptors) {
    if (word != descriptor.name) continue;
    if (!rest.empty())
      return CronError{Quoted(descriptor.name) + " takes nothing after it but found " + Quoted(rest)};
    return CronSchedule(std::move(zone), ParseFields(descriptor.fields).value(), std::nullopt);
  }
  return CronError{"unknown descriptor " + Quoted(text.substr(0, blank))};
}

std::optional<Clock::time_point> CronSchedule::Next(Clock::time_point after) const {
  const std::int64_t now = WholeSeconds(after);
  // Counted from `after` itself, not from a fixed grid, so the caller's choice of `after` sets the
  // rhythm.
  if (interval_) return ToTimePoint(now + interval_->count());
  const std::int64_t local_now = now + zone_->OffsetAt(now);
  // The start of the next local minute, so the current one is not found again: both 10:00:00 and
  // 10:00:59 start the search at 10:01.
  std::int64_t from = (FloorDiv(local_now, 60) + 1) * 60;
  const std::int64_t limit = from + kSearchDays * kDay;
  while (const auto minute = NextLocalMinute(from, limit)) {
    const std::int64_t instant = InstantOf(*zone_, *minute);
    // A local time repeated after the clocks went back, or one jumped over, can stand
    // for an instant already passed; the next local minute is then the candidate.
    if (instant > now) return ToTimePoint(instant);
    from = *minute + 60;
  }
  return std::nullopt;
}

// Searches plain local calendar time, in which every day has 24 hours; Next deals with clock
// changes afterwards. Each pass either returns or moves on to a later month, day or hour. For "30
// 9 * * *" from 10:15, no hour is left, so the next day starts at 00:00, hour 9 is found, and then
// minute 30.
std::optional<std::int64_t> CronSchedule::NextLocalMinute(std::int64_t from, std::int64_t limit) const {
  std::int64_t day = FloorDiv(from, kDay);
  int hour = static_cast<int>((from - day * kDay) / 3600);
  int minute = static_cast<int>((from - day * kDay) % 3600 / 60);
  const std::int64_t last_day = FloorDiv(limit, kDay);
  while (day <= last_day) {
    const std::chrono::year_month_day date = CivilFromDays(day);
    const auto month = static_cast<int>(static_cast<unsigned>(date.month()));
    if (NextBit(fields_.months, month) != month) {  // on to the first day of the next selected month
      // In December this asks for month 13 and finds none. A negative result means the first
      // selected month of the next year: with January and July selected, a date in August goes on
      // to January 1.
      const int next = NextBit(fields_.months, month + 1);
      const int year = static_cast<int>(date.year()) + (next < 0 ? 1 : 0);
      day = DaysFromCivil(year, static_cast<unsigned>(next < 0 ? NextBit(fields_.months, 1) : next), 1);
      hour = minute = 0;
      continue;
    }
    // A day that does not match gives -1, the same as a day with no selected hour left, so both
    // move on to the next midnight.
    const int h =
        DayMatches(static_cast<unsigned>(date.day()), WeekdayOf(day)) ? NextBit(fields_.hours, hour) : -1;
    if (h < 0) {
      ++day;
      hour = minute = 0;
      continue;
    }
    // The starting minute applies only to the starting hour; a later hour is searched from its
    // first minute.
    if (h != hour) {
      hour = h;
      minute = 0;
    }
    const int m = NextBit(fields_.minutes, minute);
    if (m < 0) {  // on to the next hour
      minute = 0;
      if (++hour == 24) {
        ++day;
        hour = 0;
      }
      continue;
    }
    return day * kDay + hour * 3600 + m * 60;
  }
  return std::nullopt;
}

bool CronSchedule::DayMatches(std::uint32_t day, std::uint32_t weekday) const {
  const bool by_day = (fields_.days >> day & 1) != 0;
  const bool by_weekday = (fields_.weekdays >> weekday & 1) != 0;
  // When both day fields are restricted, either one is enough: "0 0 13 * 5" matches each 13th and
  // each Friday. Otherwise an unrestricted field matches every day, so requiring both leaves the
  // decision to the other one.
  if (fields_.days_restrict && fields_.weekdays_restrict) return by_day || by_weekday;
  return by_day && by_weekday;
}

}  // namespace ombrix::service

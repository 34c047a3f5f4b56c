/*
 * Turns one line of a directory listing into an Entry, whichever of several server layouts it is
 * in. ParseListLine tries the layouts in a fixed order: semicolon-separated facts, Unix long
 * listing, DOS listing, then a long listing with a zero link count. The "unsupported line" status
 * is the signal to try the next layout; another error means the layout was recognised but a value
 * in it was bad, and it ends the search. ParseMlsdLine accepts the facts layout alone. The parsers
 * keep no state between lines and convert civil times through the caller's zone.
 */
#include "remote/ftp/listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace ombrix::remote::ftp {
namespace {

using std::chrono::sys_seconds;

Status Unsupported() { return Status(kErrUnsupportedListLine); }
// Compares the text because this status carries no reply code to tell it apart; the shared
// constant keeps it in step with Unsupported().
bool IsUnsupported(const Status& s) { return s.message() == kErrUnsupportedListLine; }

// Splits a line into space-separated fields the way long listings need: runs of spaces
// separate fields, and exactly one space after the last field read belongs to it, so
// the remainder keeps a name's own leading spaces.
class FieldScanner {
 public:
  // The fields handed out are views into `line`, so its characters must outlive them.
  explicit FieldScanner(std::string_view line) : line_(line) {}

  // The next field, or empty at the end of the line.
  std::string_view Next() {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    std::size_t start = pos_;
    while (pos_ < line_.size()) {
      // pos_ is already past the space, hence the -1. With "a  b" this returns "a" and leaves " b"
      // as the remainder: the second space is kept.
      if (line_[pos_++] == ' ') return line_.substr(start, pos_ - 1 - start);
    }
    return line_.substr(start);
  }
  // Appends up to `count` fields; stops early at the end of the line.
  void NextFields(std::size_t count, std::vector<std::string_view>& fields) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view f = Next();
      // An empty field can only mean the end of the line, so callers learn of a short line by
      // checking how many fields they got.
      if (f.empty()) return;
      fields.push_back(f);
    }
  }
  std::string_view Remaining() const { return line_.substr(pos_); }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fixed-width decimal number; REQUIRES: AllDigits(s) and s.size() <= 9.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The width check comes first and keeps Number within its nine-digit limit; callers here ask for
// two or four digits.
std::optional<int> FixedDigits(std::string_view s, std::size_t width) {
  if (s.size() != width || !AllDigits(s)) return std::nullopt;
  return Number(s);
}

std::optional<int> MonthFromName(std::string_view name) {
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < 3; ++k) {
      // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
      if (std::tolower(static_cast<unsigned char>(name[k])) != kMonths[i][k]) same = false;
    }
    if (same) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Digits only, with no sign, spaces or prefix; empty input, a digit outside the base and a value
// beyond 64 bits all give nullopt.
std::optional<std::uint64_t> ParseUnsigned(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters are decoded up to f whatever the base is, so this is what refuses "b" in a decimal
    // number.
    if (d >= base) return std::nullopt;
    // Tests for overflow before it happens. In base 10, 1844674407370955161 followed by 5 gives
    // exactly UINT64_MAX and passes; followed by 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (value > (UINT64_MAX - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

Status BadDate(std::string_view month, std::string_view day, std::string_view year_or_time) {
  return Status("invalid LIST date \"" + std::string(month) + " " + std::string(day) + " " +
                std::string(year_or_time) + "\"");
}

// The month, day and year-or-time fields of a long listing. A time of day means a date
// of the last six months, printed without its year: the current year, or the one before
// when that would put the date six months or more ahead of now.
Result<sys_seconds> LongListingTime(std::string_view month_field, std::string_view day_field,
                                    std::string_view year_or_time, sys_seconds now, const ListingZone& zone) {
  // A bad month or day is not reported at once: the checks below gather the failures so that the
  // message can quote all three fields.
  std::optional<int> month = MonthFromName(month_field);
  std::optional<int> day;
  if (!day_field.empty() && day_field.size() <= 2 && AllDigits(day_field)) day = Number(day_field);
  std::size_t colon = year_or_time.find(':');
  if (colon == std::string_view::npos) {
    // A field with neither a colon nor four characters is not a form known here, which gives a
    // different error from a known form with a bad value.
    if (year_or_time.size() != 4) return Status(kErrUnsupportedListDate);
    std::optional<int> year = FixedDigits(year_or_time, 4);
    if (!month || !day || !year || !IsValidDate(*year, *month, *day)) {
      return BadDate(month_field, day_field, year_or_time);
    }
    return zone.ToSys({*year, *month, *day, 0, 0, 0});
  }
  std::string_view hour_text = year_or_time.substr(0, colon);
  std::optional<int> hour;
  if (!hour_text.empty() && hour_text.size() <= 2 && AllDigits(hour_text)) hour = Number(hour_text);
  std::optional<int> minute = FixedDigits(year_or_time.substr(colon + 1), 2);
  // The year is taken in the listing's zone, since around New Year it can differ from the UTC
  // year.
  int year = zone.ToCivil(now).year;
  if (!month || !day || !hour || !minute || *hour > 23 || *minute > 59 || !IsValidDate(year, *month, *day)) {
    return BadDate(month_field, day_field, year_or_time);
  }
  sys_seconds t = zone.ToSys({year, *month, *day, *hour, *minute, 0});
  // With now at 10 March 2024, "Dec 25 10:00" first becomes December 2024, past the limit in
  // September, and so ends up in 2023. "Mar 11 10:00" is also ahead of now but within the limit,
  // and stays in 2024.
  if (t >= AddMonths(now, 6, zone)) t = zone.ToSys({year - 1, *month, *day, *hour, *minute, 0});
  return t;
}

Result<Entry> ParseFactsLine(std::string_view line, const ListingZone& zone) {
  std::size_t semicolon = line.find(';');
  std::size_t space = line.find(' ');
  // Requiring the semicolon before the first space keeps out long listings whose file name
  // contains one. It also proves that `space` is at least 1, so the `space - 1` below cannot wrap
  // around.
  if (semicolon == std::string_view::npos || space == std::string_view::npos || semicolon > space) {
    return Unsupported();
  }
  Entry entry;
  entry.name = std::string(line.substr(space + 1));
  // The facts end with ";" before the space; that last character is dropped.
  std::string_view facts = line.substr(0, space - 1);
  // Takes one fact per turn: "type=file;size=12" yields "type=file", then "size=12", where no
  // further semicolon ends the loop. Keys are matched in lower case, and unknown keys are skipped.
  for (;;) {
    std::size_t end = facts.find(';');
    std::string_view fact = facts.substr(0, end);
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos || eq == 0) return Unsupported();
    std::string key(fact.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = fact.substr(eq + 1);
    if (key == "modify") {
      // YYYYMMDDHHMMSS, optionally with a fraction of a second (RFC 3659 section 2.3:
      // "." and one or more digits), which is dropped: times are kept in whole seconds.
      std::string_view whole = value.substr(0, std::min<std::size_t>(value.size(), 14));
      std::string_view fraction = value.substr(whole.size());
      bool fraction_ok = fraction.empty() || (fraction.size() >= 2 && fraction.front() == '.' &&
                                              fraction.size() <= 10 && AllDigits(fraction.substr(1)));
      if (whole.size() != 14 || !AllDigits(whole) || !fraction_ok) {
        return Status("invalid modify fact \"" + std::string(value) + "\"");
      }
      CivilTime c{Number(whole.substr(0, 4)), Number(whole.substr(4, 2)),  Number(whole.substr(6, 2)),
                  Number(whole.substr(8, 2)), Number(whole.substr(10, 2)), Number(whole.substr(12, 2))};
      if (!IsValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) {
        return Status("invalid modify fact \"" + std::string(value) + "\"");
      }
      entry.time = zone.ToSys(c);
    } else if (key == "type") {
      if (value == "dir" || value == "cdir" || value == "pdir") {
        entry.type = EntryType::kFolder;
      } else if (value == "file") {
        entry.type = EntryType::kFile;
      }
    } else if (key == "size") {
      // An unreadable size counts as 0 here and does not reject the line, unlike in the long
      // listing.
      entry.size = ParseSizeField(value).value_or(0);
    }
    if (end == std::string_view::npos) break;
    facts.remove_prefix(end + 1);
  }
  return entry;
}

Result<Entry> ParseLongListingLine(std::string_view line, sys_seconds now, const ListingZone& zone) {
  // A ten-character mode field, optionally followed by "+" for an access-control list.
  std::size_t first_space = line.find(' ');
  // line[10] is read only when the first space is at 11, so the index exists. A field such as
  // "-rw-r--r--+" passes this way.
  if (!(first_space == 10 || (first_space == 11 && line[10] == '+'))) return Unsupported();
  FieldScanner scanner(line);
  std::vector<std::string_view> fields;
  scanner.NextFields(6, fields);
  if (fields.size() < 6) return Unsupported();

  // Layout with the word "folder" and a 0 in place of link count, owner, group and size: the date
  // starts at field 3, and the six fields already read end right before the name.
  if (fields[1] == "folder" && fields[2] == "0") {
    Entry entry{std::string(scanner.Remaining()), {}, EntryType::kFolder, 0, {}};
    auto time = LongListingTime(fields[3], fields[4], fields[5], now, zone);
    if (!time.ok()) return time.status();
    entry.time = *time;
    return entry;
  }
  // Layout with one column fewer than the ordinary one: size in field 2, date in fields 4 to 6. If
  // field 2 is no number, the unsupported status lets ParseListLine go on to the zero-link-count
  // form.
  if (fields[1] == "0") {
    fields.push_back(scanner.Next());
    Entry entry{std::string(scanner.Remaining()), {}, EntryType::kFile, 0, {}};
    std::optional<std::uint64_t> size = ParseSizeField(fields[2]);
    if (!size) return Unsupported();
    entry.size = *size;
    auto time = LongListingTime(fields[4], fields[5], fields[6], now, zone);
    if (!time.ok()) return time.status();
    entry.time = *time;
    return entry;
  }

  // The ordinary layout has eight fields before the name, as in "-rw-r--r-- 1 ftp ftp 1024 Jan 31
  // 2024 a.txt": size in field 4, date in fields 5 to 7.
  scanner.NextFields(2, fields);
  if (fields.size() < 8) return Unsupported();
  Entry entry;
  entry.name = std::string(scanner.Remaining());
  switch (fields[0][0]) {
    case '-': {
      entry.type = EntryType::kFile;
      std::optional<std::uint64_t> size = ParseSizeField(fields[4]);
      if (!size) return Status("invalid size \"" + std::string(fields[4]) + "\"");
      entry.size = *size;
      break;
    }
    case 'd':
      entry.type = EntryType::kFolder;
      break;
    case 'l':
      entry.type = EntryType::kLink;
      // "latest -> v2" becomes name "latest" and target "v2". The target is copied before the name
      // is cut, and an arrow at the very start is left alone so that the name is not empty.
      if (std::size_t arrow = entry.name.find(" -> "); arrow != std::string::npos && arrow > 0) {
        entry.target = entry.name.substr(arrow + 4);
        entry.name.resize(arrow);
      }
      break;
    default:
      return Status(kErrUnknownEntryType);
  }
  auto time = LongListingTime(fields[5], fields[6], fields[7], now, zone);
  if (!time.ok()) return time.status();
  entry.time = *time;
  return entry;
}

// "01-31-24  11:59PM" (12-hour clock, two-digit year).
std::optional<CivilTime> DosTime12(std::string_view s) {
  // REQUIRES: s is 17 characters long, as ParseDosLine ensures; the fixed positions are read
  // without a length check.
  if (s[2] != '-' || s[5] != '-' || s[8] != ' ' || s[9] != ' ' || s[12] != ':') return std::nullopt;
  auto month = FixedDigits(s.substr(0, 2), 2), day = FixedDigits(s.substr(3, 2), 2);
  auto year = FixedDigits(s.substr(6, 2), 2), hour = FixedDigits(s.substr(10, 2), 2);
  auto minute = FixedDigits(s.substr(13, 2), 2);
  std::string_view half = s.substr(15, 2);
  if (!month || !day || !year || !hour || !minute || (half != "AM" && half != "PM")) return std::nullopt;
  // Two-digit years: 69..99 are the 1900s, as usual for such dates.
  int full_year = *year >= 69 ? 1900 + *year : 2000 + *year;
  if (!IsValidDate(full_year, *month, *day) || *hour > 12 || *minute > 59) return std::nullopt;
  int h = *hour;
  // 12 is the odd hour out: 11:59PM becomes 23:59 and 12:05PM stays 12:05, while 12:05AM becomes
  // 0:05.
  if (half == "PM" && h < 12) h += 12;
  if (half == "AM" && h == 12) h = 0;
  return CivilTime{full_year, *month, *day, h, *minute, 0};
}

// "2024-01-31  23:59" (24-hour clock).
std::optional<CivilTime> DosTime24(std::string_view s) {
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[11] != ' ' || s[14] != ':') return std::nullopt;
  auto year = FixedDigits(s.substr(0, 4), 4), month = FixedDigits(s.substr(5, 2), 2);
  auto day = FixedDigits(s.substr(8, 2), 2), hour = FixedDigits(s.substr(12, 2), 2);
  auto minute = FixedDigits(s.substr(15, 2), 2);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  if (!IsValidDate(*year, *month, *day) || *hour > 23 || *minute > 59) return std::nullopt;
  return CivilTime{*year, *month, *day, *hour, *minute, 0};
}

Result<Entry> ParseDosLine(std::string_view line, const ListingZone& zone) {
  constexpr std::size_t kLayoutWidth = 17;  // both layouts have this width
  if (line.size() <= kLayoutWidth) return Unsupported();
  std::optional<CivilTime> civil = DosTime12(line.substr(0, kLayoutWidth));
  // At most one layout can match: position 2 holds a dash in the first and a year digit in the
  // second.
  if (!civil) civil = DosTime24(line.substr(0, kLayoutWidth));
  if (!civil) return Unsupported();
  Entry entry;
  entry.time = zone.ToSys(*civil);
  std::string_view rest = line.substr(kLayoutWidth);
  // When only spaces are left, find_first_not_of gives npos; min() turns that into the full
  // length, because remove_prefix must not go past the end.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.starts_with("<DIR>")) {
    entry.type = EntryType::kFolder;
    rest.remove_prefix(5);
  } else {
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return Unsupported();
    // Sizes here are plain decimal, so a leading zero does not switch the base as it does in
    // ParseSizeField.
    std::optional<std::uint64_t> size = ParseUnsigned(rest.substr(0, space), 10);
    if (!size) return Unsupported();
    entry.type = EntryType::kFile;
    entry.size = *size;
    rest.remove_prefix(space);
  }
  // Spaces before the name are column padding in this layout, so a name's own leading spaces are
  // lost, unlike in the long listing.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  entry.name = std::string(rest);
  return entry;
}

// Some servers print a link count of 0; with a 1 in its place the line is an ordinary
// long listing.
Result<Entry> ParseZeroLinkCountLine(std::string_view line, sys_seconds now, const ListingZone& zone) {
  // Only a mode field of exactly ten characters qualifies; the form with a trailing "+" is
  // refused.
  if (line.find(' ') != 10) return Unsupported();
  FieldScanner scanner(line);
  std::vector<std::string_view> fields;
  scanner.NextFields(2, fields);
  if (fields.size() < 2 || fields[1] != "0") return Unsupported();
  std::string rebuilt = std::string(fields[0]) + " 1 " + std::string(scanner.Remaining());
  // The temporary string may go away on return because Entry holds its own copy of the name. The
  // count is now 1, so the branch for a 0 in field 1 is not taken again.
  return ParseLongListingLine(rebuilt, now, zone);
}

}  // namespace

const char* EntryTypeName(EntryType type) {
  switch (type) {
    case EntryType::kFolder:
      return "folder";
    case EntryType::kLink:
      return "link";
    case EntryType::kFile:
      break;
  }
  // Placed after the switch so that a value outside the enum also gets a name.
  return "file";
}

// Reads a size with an optional base prefix: "0x1F" is 31, "0o17" and "017" are both 15, "0b101"
// is 5. A lone "0" falls through to decimal, and "08" is refused because 8 is no octal digit.
std::optional<std::uint64_t> ParseSizeField(std::string_view text) {
  if (text.size() > 2 && text[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (p == 'x') return ParseUnsigned(text.substr(2), 16);
    if (p == 'o') return ParseUnsigned(text.substr(2), 8);
    if (p == 'b') return ParseUnsigned(text.substr(2), 2);
  }
  if (text.size() > 1 && text[0] == '0') return ParseUnsigned(text.substr(1), 8);
  return ParseUnsigned(text, 10);
}

Result<Entry> ParseMlsdLine(std::string_view line, const ListingZone& zone) {
  return ParseFactsLine(line, zone);
}

Result<Entry> ParseListLine(std::string_view line, sys_seconds now, const ListingZone& zone) {
  Result<Entry> parsed = ParseFactsLine(line, zone);
  // `parsed` is replaced only while it holds the unsupported status, so a bad date or size found
  // by an earlier parser reaches the caller with its own message.
  if (!parsed.ok() && IsUnsupported(parsed.status())) parsed = ParseLongListingLine(line, now, zone);
  if (!parsed.ok() && IsUnsupported(parsed.status())) parsed = ParseDosLine(line, zone);
  if (!parsed.ok() && IsUnsupported(parsed.status())) parsed = ParseZeroLinkCountLine(line, now, zone);
  return parsed;
}

}  // namespace ombrix::remote::ftp

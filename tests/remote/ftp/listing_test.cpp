// Listing parsers: every line form the client reads, with lines captured from the real
// servers of tests/peers/ (vsftpd 3.0.3, pure-ftpd 1.0.50, pyftpdlib 1.5.7) on
// 15 December 2026 shortly after 05:37 UTC, and the remaining forms (ACL marker, DOS/IIS,
// the "folder" and zero-link-count variants) as such servers print them.
#include "remote/ftp/listing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix::remote::ftp {
namespace {

using std::chrono::sys_seconds;

// Missing clock fields count as zero, so T(2019, 3, 1) is midnight. That is what a long-listing
// line yields when it prints a year in place of the time. Going through the UTC zone keeps the
// expected instants independent of the machine's own time zone.
sys_seconds T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ListingZone::Utc().ToSys({y, mo, d, h, mi, s});
}

// When the lines were captured.
const sys_seconds kCaptured = T(2026, 12, 15, 5, 38);

// A row that should parse fills want and stops there. A row that should fail passes {} for want
// and puts the message in error, and the test then returns before it looks at want.
struct LineCase {
  const char* label;
  const char* line;
  bool mlsd;  // the MLSD parser instead of the LIST chain
  // The reference instant for dates printed without a year. With now at 1 June 2026, "Dec 5 12:00"
  // lies over six months ahead and becomes 2025, while "Nov 30 12:00" stays in 2026. MLSD rows
  // carry a value too, but their parser does not take it.
  sys_seconds now;
  Entry want;
  // The whole message is compared, not a part of it, so rewording a parser error means changing
  // the rows here as well.
  const char* error = nullptr;  // expected error instead of an entry
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

// The braces fill Entry by position: name, target, type, size, time. Reordering or inserting
// fields in Entry would shift these values.
Entry File(const char* name, std::uint64_t size, sys_seconds time) {
  return {name, "", EntryType::kFile, size, time};
}
// The size is 0 although most folder lines print 4096: the long-listing parser is expected to drop
// it, and the "sizd" fact of pure-ftpd is not a "size" fact. An MLSD folder that does have a size
// fact keeps it, so those rows spell out an Entry instead of using this helper.
Entry Folder(const char* name, sys_seconds time) { return {name, "", EntryType::kFolder, 0, time}; }
// The size is 0 here as well, although the captured link lines print one, such as 7 for "dirlink
// -> sub dir". The text after the arrow becomes target and is cut from the name. An MLSD symlink
// differs: it is expected as a plain file with its size and no target.
Entry Link(const char* name, const char* target, sys_seconds time) {
  return {name, target, EntryType::kLink, 0, time};
}

// A function-local static is built on the first call and then shared. Its rows read kCaptured, so
// that constant has to be initialised before anyone calls this.
const std::vector<LineCase>& Cases() {
  // Some rows differ in one detail to pin a rule. A size that cannot be read gives 0 in a facts
  // line ("12kB") but an error in a long listing ("12x"). A two-digit DOS year of 24 means 2024
  // and 99 means 1999, and 12:05AM is five past midnight, hour 0. An impossible date such as 29
  // February 2023 is refused, not rolled over to March.
  static const std::vector<LineCase> cases = {
      // vsftpd LIST (its own ls emulation: two-digit days, names resolved).
      {"vsftpd utf8 name", "-rw-r--r--    1 ftpuser  ftpuser         1 Dec 15 05:37 Zürich ümlaut.txt", false,
       kCaptured, File("Zürich ümlaut.txt", 1, T(2026, 12, 15, 5, 37))},
      {"vsftpd name with space", "-rw-r--r--    1 ftpuser  ftpuser         6 Dec 15 05:37 a b.txt", false,
       kCaptured, File("a b.txt", 6, T(2026, 12, 15, 5, 37))},
      {"vsftpd size over 4 GiB", "-rw-r--r--    1 ftpuser  ftpuser  5000000000 Dec 15 05:37 big.iso", false,
       kCaptured, File("big.iso", 5000000000ULL, T(2026, 12, 15, 5, 37))},
      {"vsftpd link to folder", "lrwxrwxrwx    1 ftpuser  ftpuser         7 Dec 15 05:37 dirlink -> sub dir",
       false, kCaptured, Link("dirlink", "sub dir", T(2026, 12, 15, 5, 37))},
      {"vsftpd old folder with year", "drwxr-xr-x    2 ftpuser  ftpuser      4096 Mar 01  2019 docs", false,
       kCaptured, Folder("docs", T(2019, 3, 1))},
      {"vsftpd six months back", "-rw-r--r--    1 ftpuser  ftpuser         0 Jun 20 12:00 halfyear.txt",
       false, kCaptured, File("halfyear.txt", 0, T(2026, 6, 20, 12, 0))},
      {"vsftpd folder with space", "drwxr-xr-x    2 ftpuser  ftpuser      4096 Dec 15 05:37 sub dir", false,
       kCaptured, Folder("sub dir", T(2026, 12, 15, 5, 37))},
      {"vsftpd STAT line", "-rw-r--r--    1 ftpuser  ftpuser       123 Dec 15 05:37 data.csv", false,
       kCaptured, File("data.csv", 123, T(2026, 12, 15, 5, 37))},
      // pure-ftpd LIST (numeric owner, space-padded day) and MLSD.
      {"pure-ftpd numeric owner", "-rw-r--r--    1 1003       ftpuser             6 Dec 15 05:37 a b.txt",
       false, kCaptured, File("a b.txt", 6, T(2026, 12, 15, 5, 37))},
      {"pure-ftpd padded day", "drwxr-xr-x    2 1003       ftpuser          4096 Mar  1  2019 docs", false,
       kCaptured, Folder("docs", T(2019, 3, 1))},
      {"pure-ftpd link", "lrwxrwxrwx    1 1003       ftpuser             8 Dec 15 05:37 link -> data.csv",
       false, kCaptured, Link("link", "data.csv", T(2026, 12, 15, 5, 37))},
      {"pure-ftpd STAT line with path",
       "-rw-r--r--    1 1003       ftpuser           123 Dec 15 05:37 /capture/data.csv", false, kCaptured,
       File("/capture/data.csv", 123, T(2026, 12, 15, 5, 37))},
      {"pure-ftpd MLSD file",
       "type=file;size=5000000000;modify=20261215053735;UNIX.mode=0644;UNIX.uid=1003;UNIX.gid=1003;"
       "unique=fe00ga724de; big.iso",
       true, kCaptured, File("big.iso", 5000000000ULL, T(2026, 12, 15, 5, 37, 35))},
      {"pure-ftpd MLSD current folder",
       "type=cdir;sizd=4096;modify=20261215053735;UNIX.mode=0755;UNIX.uid=1003;UNIX.gid=1003;unique="
       "fe00ga724d0; .",
       true, kCaptured, Folder(".", T(2026, 12, 15, 5, 37, 35))},
      {"pure-ftpd MLSD parent folder",
       "type=pdir;sizd=4096;modify=20261215053735;UNIX.mode=0755;UNIX.uid=1003;UNIX.gid=1003;unique="
       "fe00ga72489; ..",
       true, kCaptured, Folder("..", T(2026, 12, 15, 5, 37, 35))},
      {"pure-ftpd MLSD symlink is a file",
       "type=OS.unix=slink:;size=7;modify=20261215053735;UNIX.mode=0777;UNIX.uid=1003;UNIX.gid=1003;"
       "unique=fe00ga724e0; dirlink",
       true, kCaptured, File("dirlink", 7, T(2026, 12, 15, 5, 37, 35))},
      {"pure-ftpd MLSD utf8 name",
       "type=file;size=1;modify=20261215053735;UNIX.mode=0644;UNIX.uid=1003;UNIX.gid=1003;unique=fe00ga724e9;"
       " "
       "Zürich ümlaut.txt",
       true, kCaptured, File("Zürich ümlaut.txt", 1, T(2026, 12, 15, 5, 37, 35))},
      // pyftpdlib LIST and MLSD (facts in another order).
      {"pyftpdlib LIST", "-rw-r--r--   1 ftpuser  ftpuser       123 Dec 15 05:37 data.csv", false, kCaptured,
       File("data.csv", 123, T(2026, 12, 15, 5, 37))},
      {"pyftpdlib LIST old file", "-rw-r--r--   1 ftpuser  ftpuser         0 Mar 01  2019 old.log", false,
       kCaptured, File("old.log", 0, T(2019, 3, 1))},
      {"pyftpdlib MLSD file",
       "modify=20190301102000;perm=radfwMT;size=0;type=file;unique=fe00ga725e2; old.log", true, kCaptured,
       File("old.log", 0, T(2019, 3, 1, 10, 20))},
      {"pyftpdlib MLSD folder with space",
       "modify=20261215053735;perm=eldfmMTcp;size=4096;type=dir;unique=fe00ga72561; sub dir", true, kCaptured,
       Entry{"sub dir", "", EntryType::kFolder, 4096, T(2026, 12, 15, 5, 37, 35)}},
      // MLSD lines also go through the LIST chain (servers that answer LIST with facts).
      {"facts line in LIST", "type=file;size=42;modify=20240131235959; data.csv", false, kCaptured,
       File("data.csv", 42, T(2024, 1, 31, 23, 59, 59))},
      {"facts: case-insensitive names, hex size", "Type=dir;SIZE=0x10;Modify=20240131235959; x", true,
       kCaptured, Entry{"x", "", EntryType::kFolder, 16, T(2024, 1, 31, 23, 59, 59)}},
      {"facts: unparsable size is 0", "type=file;size=12kB; f", true, kCaptured, File("f", 0, {})},
      // RFC 3659 allows a fraction of a second; it is dropped (whole seconds are kept).
      {"facts: fractional seconds", "type=file;size=42;modify=20240131235959.123; data.csv", true, kCaptured,
       File("data.csv", 42, T(2024, 1, 31, 23, 59, 59))},
      {"facts: one fractional digit in LIST", "type=file;size=42;modify=20240131235959.9; data.csv", false,
       kCaptured, File("data.csv", 42, T(2024, 1, 31, 23, 59, 59))},
      {"facts: a dot without digits",
       "type=file;size=42;modify=20240131235959.; data.csv",
       true,
       kCaptured,
       {},
       "invalid modify fact \"20240131235959.\""},
      {"facts: a fraction that is no number",
       "type=file;size=42;modify=20240131235959.1x; data.csv",
       true,
       kCaptured,
       {},
       "invalid modify fact \"20240131235959.1x\""},
      {"facts: impossible date",
       "type=file;modify=20230229120000; f",
       true,
       kCaptured,
       {},
       "invalid modify fact \"20230229120000\""},
      {"facts: a fact without value", "type=file;perm; f", true, kCaptured, {}, kErrUnsupportedListLine},
      {"facts: no facts before the name", "; f", true, kCaptured, {}, kErrUnsupportedListLine},
      {"facts: no space", "type=file;size=1;", true, kCaptured, {}, kErrUnsupportedListLine},
      // Long-listing rules: the year of a recent date, the ACL marker, links.
      {"recent date this year", "-rw-r--r-- 1 owner group 123 Jan 5 12:00 a b.txt", false, T(2026, 6, 1),
       File("a b.txt", 123, T(2026, 1, 5, 12, 0))},
      {"date six months ahead is last year", "-rw-r--r-- 1 owner group 123 Dec 5 12:00 f", false,
       T(2026, 6, 1), File("f", 123, T(2025, 12, 5, 12, 0))},
      {"date under six months ahead stays", "-rw-r--r-- 1 owner group 123 Nov 30 12:00 f", false,
       T(2026, 6, 1), File("f", 123, T(2026, 11, 30, 12, 0))},
      {"acl marker and year", "drwxr-xr-x+ 2 owner group 4096 Mar 1 2020 acl dir", false, kCaptured,
       Folder("acl dir", T(2020, 3, 1))},
      {"link with target", "lrwxrwxrwx 1 owner group 4 Jan 5 12:00 link -> target", false, T(2026, 6, 1),
       Link("link", "target", T(2026, 1, 5, 12, 0))},
      {"lower-case month", "-rw-r--r-- 1 o g 7 jan 5 2021 f", false, kCaptured, File("f", 7, T(2021, 1, 5))},
      {"folder variant", "drwxrwxrwx   folder        0 Aug 15 05:49 Documents", false, T(2026, 9, 1),
       Folder("Documents", T(2026, 8, 15, 5, 49))},
      {"zero link field variant", "-r--r--r--   0      1536      1 Mar 12  2021 archive.zip", false,
       kCaptured, File("archive.zip", 1536, T(2021, 3, 12))},
      {"zero link count with owner",
       "-r--------   0 user group     65222236 Feb 24 00:39 UABlacklistingWeek8.csv", false, T(2026, 3, 1),
       File("UABlacklistingWeek8.csv", 65222236, T(2026, 2, 24, 0, 39))},
      {"unknown entry type",
       "crw-r--r--   1 root     root       1,   3 Jan  5 12:00 null",
       false,
       kCaptured,
       {},
       kErrUnknownEntryType},
      {"bad size", "-rw-r--r-- 1 u g 12x Jan 5 12:00 f", false, kCaptured, {}, "invalid size \"12x\""},
      {"year not four digits",
       "-rw-r--r-- 1 u g 12 Jan 5 202 f",
       false,
       kCaptured,
       {},
       kErrUnsupportedListDate},
      {"impossible day",
       "-rw-r--r-- 1 u g 12 Feb 30 2021 f",
       false,
       kCaptured,
       {},
       "invalid LIST date \"Feb 30 2021\""},
      {"bad month",
       "-rw-r--r-- 1 u g 12 Foo 3 12:00 f",
       false,
       kCaptured,
       {},
       "invalid LIST date \"Foo 3 12:00\""},
      {"too few fields", "-rw-r--r-- 1 u g 12 Jan", false, kCaptured, {}, kErrUnsupportedListLine},
      // MS-DOS / IIS.
      {"dos folder", "01-31-24  11:59PM       <DIR>          Reports", false, kCaptured,
       Folder("Reports", T(2024, 1, 31, 23, 59))},
      {"dos file 12-hour midnight", "01-31-24  12:05AM                  10 early run.txt", false, kCaptured,
       File("early run.txt", 10, T(2024, 1, 31, 0, 5))},
      {"dos file 24-hour", "2024-01-31  23:59                 1234 data file.txt", false, kCaptured,
       File("data file.txt", 1234, T(2024, 1, 31, 23, 59))},
      {"dos two-digit year of last century", "12-31-99  10:00AM                 1 y2k.txt", false, kCaptured,
       File("y2k.txt", 1, T(1999, 12, 31, 10, 0))},
      {"dos size not a number",
       "01-31-24  11:59PM       12a  f",
       false,
       kCaptured,
       {},
       kErrUnsupportedListLine},
      {"dos date alone", "01-31-24  11:59PM", false, kCaptured, {}, kErrUnsupportedListLine},
      // Lines no parser knows.
      {"ls total line", "total 12", false, kCaptured, {}, kErrUnsupportedListLine},
      {"empty line", "", false, kCaptured, {}, kErrUnsupportedListLine},
      {"status header", "Status follows:", false, kCaptured, {}, kErrUnsupportedListLine},
  };
  return cases;
}

// Holds no state of its own; it exists to bind the parameter type that GetParam() returns.
class ListingLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListingLineTest, ParsesAsExpected) {
  const LineCase& c = GetParam();
  // The rows' expected times are built in UTC, so the parsers must read zoneless times in UTC too.
  // The zone tests further down cover other offsets.
  ListingZone utc = ListingZone::Utc();
  // The LIST chain also needs the current time, since ls-style lines may omit the year; an MLSD
  // timestamp has its year written out. Facts rows with mlsd set to false check that the chain
  // recognises that form as well.
  Result<Entry> got = c.mlsd ? ParseMlsdLine(c.line, utc) : ParseListLine(c.line, c.now, utc);
  if (c.error != nullptr) {
    // An assertion, so that a line which parsed by mistake ends the test here instead of being
    // asked for an error it does not have.
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error(), c.error);
    return;
  }
  // Must come before the first use of got->, because a failed result holds no entry. The parser's
  // message is printed to show why the line was refused.
  ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
  // Names are compared whole, including inner spaces, UTF-8 bytes and the full path that pure-ftpd
  // prints in a STAT reply.
  EXPECT_EQ(got->name, c.want.name);
  // Rows that are not links expect an empty target, so a name split at the wrong place shows up
  // here.
  EXPECT_EQ(got->target, c.want.target);
  // Comparing names instead of enum values makes a failure readable. The std::string on one side
  // forces a comparison of characters, not of pointers.
  EXPECT_EQ(EntryTypeName(got->type), std::string(EntryTypeName(c.want.type)));
  // The 5000000000-byte rows would fail here if a size passed through 32 bits, whose largest value
  // is 4294967295.
  EXPECT_EQ(got->size, c.want.size);
  // A facts line without a modify fact is expected to give the default time point, the epoch, as
  // in the row with size "12kB".
  EXPECT_EQ(got->time, c.want.time);
}

// GoogleTest accepts only ASCII letters, digits and underscores in these names and requires them
// to be unique. "facts: no space" becomes "facts__no_space", so two labels that differ only in
// punctuation would collide and stop the test program.
std::string CaseName(const ::testing::TestParamInfo<LineCase>& info) {
  std::string name;
  // The cast to unsigned char is needed because isalnum has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  for (const char* p = info.param.label; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// Registers one test per row, named like AllForms/ListingLineTest.ParsesAsExpected/empty_line, so
// a single line form can be run with a filter.
INSTANTIATE_TEST_SUITE_P(AllForms, ListingLineTest, ::testing::ValuesIn(Cases()), CaseName);

TEST(ListingZoneTest, TimesWithoutZoneAreReadInTheListingZone) {
  // A positive offset lies east of UTC, so converting a listed time to UTC subtracts the hour.
  ListingZone cet = ListingZone::FixedOffset(std::chrono::minutes(60));
  Result<Entry> mlsd = ParseMlsdLine("type=file;size=1;modify=20240131235959; f", cet);
  ASSERT_TRUE(mlsd.ok());
  // 23:59:59 in the listing zone less 60 minutes is 22:59:59 UTC.
  EXPECT_EQ(mlsd->time, T(2024, 1, 31, 22, 59, 59));
  Result<Entry> dos = ParseListLine("2024-01-31  23:59                 1 f", kCaptured, cet);
  ASSERT_TRUE(dos.ok());
  EXPECT_EQ(dos->time, T(2024, 1, 31, 22, 59));
  Result<Entry> ls = ParseListLine("-rw-r--r-- 1 o g 1 Mar 1 2020 f", kCaptured, cet);
  ASSERT_TRUE(ls.ok());
  // Midnight on 1 March 2020 less one hour falls on 29 February, so the conversion also has to
  // step back over a month end in a leap year.
  EXPECT_EQ(ls->time, T(2020, 2, 29, 23, 0));
}

// This changes the time zone of the whole process, so it must not run beside threads that read the
// environment or local time. The checks are EXPECT and not ASSERT on purpose of the clean-up: an
// early return would leave the changed zone to later tests.
TEST(ListingZoneTest, LocalZoneFollowsTheMachineRules) {
  // A zone with daylight saving: 1 July is UTC+2, 1 January UTC+1.
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. After that call,
  // saved is only tested for null.
  std::string old = saved ? saved : "";
  // A POSIX rule string needs no time zone database on the machine. Its sign is reversed, so CET-1
  // means one hour ahead of UTC. Summer time runs from the last Sunday of March to the last Sunday
  // of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take over the new TZ value; changing the variable alone does not guarantee
  // that for every conversion function.
  tzset();
  ListingZone local = ListingZone::Local();
  EXPECT_EQ(local.ToSys({2024, 7, 1, 12, 0, 0}), T(2024, 7, 1, 10, 0));
  EXPECT_EQ(local.ToSys({2024, 1, 1, 12, 0, 0}), T(2024, 1, 1, 11, 0));
  // The way back from UTC must apply the summer offset too: 10:00 plus two hours is 12.
  EXPECT_EQ(local.ToCivil(T(2024, 7, 1, 10, 0)).hour, 12);
  // A variable that was not set before has to be removed again, not given a value.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Needed a second time so that the restored setting takes effect for the tests that follow in
  // this process.
  tzset();
}

TEST(ListingZoneTest, MonthArithmeticRollsOverShortMonths) {
  ListingZone utc = ListingZone::Utc();
  // Six months after 31 August is 31 February. February 2026 has 28 days, so the three surplus
  // days lead to 3 March; the result is not clamped to the month's last day.
  EXPECT_EQ(AddMonths(T(2025, 8, 31, 10, 0), 6, utc), T(2026, 3, 3, 10, 0));
  // The same sum in a leap year: February 2024 has 29 days, which leaves two surplus days and
  // gives 2 March.
  EXPECT_EQ(AddMonths(T(2023, 8, 31), 6, utc), T(2024, 3, 2));
  EXPECT_EQ(AddMonths(T(2026, 12, 15), 6, utc), T(2027, 6, 15));
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 13, 1));
}

TEST(SizeFieldTest, BasesAndRefusals) {
  struct {
    const char* text;
    // An empty optional means the text is refused, which keeps it distinct from a valid size of 0.
    std::optional<std::uint64_t> want;
  } cases[] = {{"0", 0},
               {"123", 123},
               {"0x1F", 31},
               {"0o17", 15},
               {"017", 15},
               {"0b101", 5},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"12a", std::nullopt},
               {"08", std::nullopt},
               {"0x", std::nullopt}};
  // The prefix picks the base: 0x1F is 16 + 15 = 31, and both 0o17 and 017 are 8 + 7 = 15. That is
  // why "08" is refused, as 8 is no octal digit, and "0x" too, as no digit follows. The largest
  // 64-bit value still passes and one more is refused instead of wrapping to 0.
  for (const auto& c : cases) EXPECT_EQ(ParseSizeField(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ombrix::remote::ftp

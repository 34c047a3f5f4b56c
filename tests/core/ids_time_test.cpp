/*
 * Checks the forms of generated identifiers and the text forms of durations and times. Time
 * formatting depends on the process's time zone, so those cases switch TZ through a fixture and
 * compare one instant across zones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "core/ids.h"
#include "core/time_text.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(Identifiers, HaveTheirFormsAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = ShortUID();
    ASSERT_EQ(id.size(), 22u);
    // The alphabet leaves out 0, 1, I, O and l, which are easily confused in print.
    ASSERT_EQ(id.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"),
              std::string::npos);
    ASSERT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(LongUID().size(), 44u);
  // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(UUIDv4(), uuid));
}

TEST(Durations, AreWrittenInHoursMinutesAndSeconds) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Case cases[] = {
      {0ns, "0s"},          {450ms, "450ms"}, {123s + 500ms, "2m3.5s"}, {1h, "1h0m0s"},    {1500ms, "1.5s"},
      {59999ms, "59.999s"}, {1ms, "1ms"},     {25h + 1s, "25h0m1s"},    {1500us, "1.5ms"}, {-2s, "-2s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.out;
  EXPECT_EQ(RoundToMillisecond(1499us), 1ms);
  EXPECT_EQ(RoundToMillisecond(1500us), 2ms);
  // 499.999 ms rounds up to 500 ms, hence 3.5 seconds.
  EXPECT_EQ(FormatDuration(RoundToMillisecond(2min + 3s + 499'999us)), "2m3.5s");
}

class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // The zone holds for the whole process, so it is cleared before other tests run.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(LocalZone, RFC3339UsesTheLocalOffsetAndTrimsFractions) {
  Clock::time_point t{std::chrono::seconds(1645098299) + 123400us};  // 2022-02-17T11:44:59.1234Z
  Use("UTC");
  EXPECT_EQ(FormatRFC3339(t), "2022-02-17T11:44:59.1234Z");
  EXPECT_EQ(FormatRFC3339(Clock::time_point{std::chrono::seconds(1645098299)}), "2022-02-17T11:44:59Z");
  EXPECT_EQ(FormatRFC3339(std::nullopt), "0001-01-01T00:00:00Z");
  Use("Asia/Kolkata");
  EXPECT_EQ(FormatRFC3339(t), "2022-02-17T17:14:59.1234+05:30");
  Use("America/New_York");
  EXPECT_EQ(FormatRFC3339(t), "2022-02-17T06:44:59.1234-05:00");
  // Local time again, but with all nine fraction digits kept, so the stamps have equal length.
  EXPECT_EQ(FileTimeStamp(t), "20220217T064459.123400000");
}

}  // namespace
}  // namespace ombrix

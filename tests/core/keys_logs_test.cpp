/*
 * Exercises small core services with hand-picked inputs: key derivation, the init check, version
 * comparison, epoch-millisecond times, a sliding counter, revoked token claims and the two log
 * classes. Where time matters, the test owns a `now` variable and hands over a lambda that reads
 * it by reference, so advancing `now` advances the object's clock without sleeping. File tests
 * work inside a TempDir and look at the disk afterwards, so what counts is the files left there
 * rather than the objects' own reports.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/config_dir.h"
#include "core/log_file.h"
#include "core/process_keys.h"
#include "core/rate_counter.h"
#include "core/revoked_tokens.h"
#include "core/semver.h"
#include "support/temp_dir.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(ConfigurationKey, FirstNonEmptySourceWins) {
  // Builds a fake environment lookup. The inner lambda owns a copy of the map because the outer
  // parameter is gone once env returns. An unset name gives nullopt, while a name set to "" gives
  // an empty string.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(ConfigurationKey(env({{"VORPA_EK", "v"}}), "z"), Sha256("v"));
  // A variable that is set but empty counts as absent, so "z" is hashed here; with both sources
  // empty the default passphrase is hashed.
  EXPECT_EQ(ConfigurationKey(env({{"VORPA_EK", ""}}), "z"), Sha256("z"));
  EXPECT_EQ(ConfigurationKey(env({}), ""), Sha256(kDefaultConfigPassphrase));
  EXPECT_EQ(std::string(kDefaultConfigPassphrase).size(), 50u);
  EXPECT_EQ(TokenSigningSecret(), TokenSigningSecret());
  EXPECT_EQ(TokenSigningSecret().size(), 44u);
}

TEST(IsInit, NeedsAFileNotAFolder) {
  testing::TempDir dir;
  ConfigDir cfg{dir.path()};
  EXPECT_FALSE(IsInit(cfg));
  std::filesystem::create_directories(dir.path() / "cfg" / "init");
  EXPECT_FALSE(IsInit(cfg));
  // The folder has to go first, since a file cannot be written at a path that a folder occupies.
  std::filesystem::remove(dir.path() / "cfg" / "init");
  dir.Write("cfg/init", "x");
  EXPECT_TRUE(IsInit(cfg));
}

TEST(SemVer, ComparesByPrecedence) {
  struct Case {
    const char *current, *latest;
    bool newer;
  };
  // Numeric parts compare as numbers: 1.10.0 is newer than 1.9.0 although it sorts lower as text,
  // and beta.11 beats beta.2 likewise. An empty version on either side answers false instead of
  // throwing, and a leading v or a +build suffix does not count as a difference.
  const Case cases[] = {
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.3.0", true},
      {"1.3.0", "1.2.9", false},
      {"", "9.9.9", false},
      {"1.0.0", "", false},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-rc.1", "1.0.0-beta", false},
      {"v1.0.0", "1.0.0+build.5", false},
      {"1.9.0", "1.10.0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsThereANewVersion(c.current, c.latest), c.newer) << c.current << " " << c.latest;
  for (const char* bad : {"1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "latest"}) {
    EXPECT_THROW(IsThereANewVersion("1.0.0", bad), std::invalid_argument) << bad;
  }
}

TEST(JSTime, CountsMillisecondsSinceTheEpoch) {
  // The extra 999 µs must be cut off, not rounded up to the next millisecond.
  Clock::time_point t{std::chrono::milliseconds(1645098299123) + 999us};
  EXPECT_EQ(ToJSTime(t), 1645098299123);
  EXPECT_EQ(ToJSTime(FromJSTime(-5)), -5);
  EXPECT_NEAR(static_cast<double>(JSTimeNow()), static_cast<double>(ToJSTime(Clock::now())), 1000);
}

TEST(RateCounter, SumsTheLastFiveSecondsOnly) {
  RateCounter::SteadyClock::time_point now{};
  RateCounter counter([&] { return now; });
  // 100 is added at 0 ms and 50 at 250 ms. At 5000 ms only the 50 still counts, and at 5250 ms
  // that has expired too.
  counter.Add(100);
  now += 250ms;
  counter.Add(50);
  EXPECT_EQ(counter.Total(), 150);
  now += 4750ms;  // the first slot has left the window
  EXPECT_EQ(counter.Total(), 50);
  now += 250ms;
  EXPECT_EQ(counter.Total(), 0);
  counter.Add(7);  // reuses an expired slot
  EXPECT_EQ(counter.Total(), 7);

  // This counter runs on the real clock, so the full 40000 is seen only if the four threads finish
  // within the five-second window.
  RateCounter shared;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) shared.Add(1);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(shared.Total(), 40000);
}

TEST(RevokedTokens, KeepClaimsAndJudgeTheirValidity) {
  RevokedTokens tokens;
  tokens.Set("t1", {"admin", true, 100, std::nullopt, 50});
  EXPECT_EQ(tokens.Get("t1")->name, "admin");
  // The end of validity is inclusive: with 100 as the limit, 100 passes and 101 does not.
  EXPECT_TRUE(tokens.Get("t1")->ValidAt(100));
  EXPECT_FALSE(tokens.Get("t1")->ValidAt(101));
  EXPECT_FALSE(tokens.Get("t1")->ValidAt(49));  // issued in the future
  EXPECT_FALSE((TokenClaims{"", false, std::nullopt, 10, std::nullopt}.ValidAt(9)));
  EXPECT_EQ(tokens.Snapshot().size(), 1u);
  tokens.Remove("t1");
  EXPECT_FALSE(tokens.Get("t1"));
}

TEST(JsonLineLog, WritesLevelFieldsTimeAndRotates) {
  testing::TempDir dir;
  Clock::time_point now = FromJSTime(1645098299123);
  auto file = dir.path() / "logs" / "ombrix" / "log.json";
  {
    JsonLineLog log(file, LogLevel::Info, {}, [&] { return now; });
    log.Write(LogLevel::Debug, {{"dropped", true}});
    log.Info({{"jobID", "j"}, {"method", "M"}, {"status", 200}});
    // The time format is static and shared by every JsonLineLog, so it is put back to JSTime
    // below; otherwise later records would carry text times.
    JsonLineLog::SetTimeFormat(LogTimeFormat::RFC3339);
    log.Write(LogLevel::Warn, {{"x", "<&>"}});
    JsonLineLog::SetTimeFormat(LogTimeFormat::JSTime);
  }
  std::string text = testing::ReadFile(file);
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first, R"({"level":"info","jobID":"j","method":"M","status":200,"time":1645098299123})");
  EXPECT_NE(text.find(R"("level":"warn","x":"\u003c\u0026\u003e","time":"2022-02-17T)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  // A 6 MiB burst leaves one moved-aside file and a fresh log.json.
  JsonLineLog big(file, LogLevel::Info, {}, [&] { return now; });
  // 6144 records of just over 1000 bytes pass the 5 MiB limit once but stay below 10 MiB. As `now`
  // stands still, the backup's name is known in advance.
  std::string payload(1000, 'x');
  for (int i = 0; i < 6 * 1024; ++i) big.Info({{"p", payload}});
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"log-2022-02-17T11-44-59.123.json", "log.json"}));
  EXPECT_LE(std::filesystem::file_size(file.parent_path() / names[0]), 5u * 1024 * 1024);
}

TEST(RotatingLogFile, KeepsThreeRecentBackups) {
  testing::TempDir dir;
  Clock::time_point now = FromJSTime(1645098299123);
  auto file = dir.path() / "log.json";
  dir.Write(RotatingLogFile::BackupName(now - 29 * 24h), "old");  // past the age limit
  RotatingLogFile log(file, {.max_bytes = 10, .max_backups = 3, .max_age = 28 * 24h}, [&] { return now; });
  // Each 11-byte line is over the 10-byte limit by itself yet is still written whole. The first
  // write finds nothing to move; each later one first moves the file aside under the current time,
  // so the write at +4 s creates the 11-45-03 backup.
  for (int i = 0; i < 6; ++i) {
    now += 1s;
    ASSERT_TRUE(log.Write("0123456789\n"));
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Five rotations (at +2 s to +6 s): the newest three stay.
  EXPECT_EQ(names,
            (std::vector<std::string>{"log-2022-02-17T11-45-03.123.json", "log-2022-02-17T11-45-04.123.json",
                                      "log-2022-02-17T11-45-05.123.json", "log.json"}));
}

}  // namespace
}  // namespace ombrix

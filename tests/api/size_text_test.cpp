/*
 * Feeds a table of size texts to ParseSizeText and compares each result with the expected byte
 * count, or with nullopt where the text must be refused.
 */
#include "api/size_text.h"

#include <gtest/gtest.h>

namespace ombrix::api {
namespace {

TEST(SizeText, ReadsBinaryUnitsAndRefusesEverythingElse) {
  // T is 2^40, so 16777216T is exactly 2^64, one more than a uint64_t can hold, and must be
  // refused. 16777215.999T still fits: its fraction adds 0.999 * 2^40 bytes, rounded down, to
  // 16777215 * 2^40.
  constexpr std::uint64_t K = 1024, M = K * K, G = K * M, T = K * G;
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"32M", 32 * M},
      {"512K", 512 * K},
      {"1G", G},
      {"2T", 2 * T},
      {"4096", 4096},
      {"0", 0},
      {"10B", 10},
      {"32m", 32 * M},
      {"32MB", 32 * M},
      {"32MiB", 32 * M},
      {"32mib", 32 * M},
      {"1.5K", 1536},
      {"0.5M", M / 2},
      {"1.0009K", 1024},  // a fraction of a byte is dropped
      {"18446744073709551615", 18446744073709551615ull},
      {"16777215.999T", 18446744072610039988ull},
      {"18446744073709551616", std::nullopt},
      {"16777216T", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1M", std::nullopt},
      {"+1M", std::nullopt},
      {" 32M", std::nullopt},
      {"32 M", std::nullopt},
      {"32M ", std::nullopt},
      {"32X", std::nullopt},
      {"32MM", std::nullopt},
      {"32BB", std::nullopt},
      {"32KiBs", std::nullopt},
      {"1.", std::nullopt},
      {".5K", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(ParseSizeText(text), bytes) << '"' << text << '"';
}

}  // namespace
}  // namespace ombrix::api

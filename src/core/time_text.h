// Time values as the job records, log files and scripts write them.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix {

using Clock = std::chrono::system_clock;
// An instant that may never have been set; unset is written as the zero instant
// 0001-01-01T00:00:00Z.
using Instant = std::optional<Clock::time_point>;

// RFC 3339 with the local offset ("Z" when it is zero) and up to nine fraction digits,
// trailing zeros dropped.
std::string FormatRFC3339(const Instant& when);

// A duration as hours, minutes and seconds: "2m3.5s", "1h0m0s", "450ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// `d` rounded to the nearest millisecond, halves away from zero.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d);

// "20220217T114459.000123456": local date and time with nine fraction digits.
std::string FileTimeStamp(Clock::time_point when);

// JSTime: signed milliseconds since 1970-01-01T00:00:00Z, the time scripts see.
std::int64_t ToJSTime(Clock::time_point when);
inline std::int64_t JSTimeNow() { return ToJSTime(Clock::now()); }
Clock::time_point FromJSTime(std::int64_t js_time);

// "2022/02/17 11:44:59": local date and time for console lines.
std::string ConsoleTimeStamp(Clock::time_point when);

}  // namespace ombrix

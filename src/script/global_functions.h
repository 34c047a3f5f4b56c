// Global script functions that belong to no library module: path helpers, number
// padding and the job's own log line. Plain C++; globals.cpp binds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script/job_context.h"

namespace ombrix::script {

// Lexical path cleaning with '/' separators: repeated separators, "." elements and
// "dir/.." pairs are removed; "" becomes ".".
std::string CleanPath(const std::string& path);
// Everything before the last separator, cleaned; "." when there is no folder.
std::string ExtractPath(const std::string& path);
// The last element after trailing separators are removed; "." for "", "/" for "///".
std::string ExtractName(const std::string& path);
// From the last point of the last element to its end; "" when it has none.
std::string ExtractExt(const std::string& path);
// Zero-padded on the left to `width` (a minus sign counts); a negative width pads
// with blanks on the right to its absolute value. A width beyond kMaxTextBytes
// (core/text_limits.h) either way gives the empty text.
std::string NumToStrPad(std::int64_t number, std::int64_t width);

// Appends `text` to the job's log tail and prints it when console feedback is on.
bool Log(JobContext& job, const std::string& text);

// The value of the job parameter `name` (first exact match), reported as GET-PARAM;
// nothing when it is missing or empty. The job is the one named by the script's JobID.
std::optional<std::string> GetParam(JobContext& job, const std::string& name);

// Waits `ms` milliseconds; from 500 ms on in slices of about 200 ms, ending early after
// a slice when the job's halt was requested or the service is shutting down. False at once for ms <= 0.
bool Sleep(JobContext& job, std::int64_t ms);

// The Secret text of the named secret record; empty when there is none or it is unreadable.
std::string GetSecret(JobContext& job, const std::string& name);

// A listing entry as SortDir orders it.
struct SortKey {
  std::string name;  // Name in lower case
  std::int64_t size = 0;
  std::int64_t time = 0;
};
// The order SortDir puts entries in: `by` is "name", "size" or "time" (else nothing
// happens and false is returned); a non-zero `order` sorts ascending.
bool SortIndexes(const std::vector<SortKey>& keys, const std::string& by, std::int64_t order,
                 std::vector<std::size_t>& indexes);

}  // namespace ombrix::script

// Global script functions that belong to no library module: path helpers, number
// padding and the job's own log line. Plain C++; globals.cpp binds them.
#pragma once

#include <cstdint>
#include <string>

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
// with blanks on the right to its absolute value.
std::string NumToStrPad(std::int64_t number, std::int64_t width);

// Appends `text` to the job's log tail and prints it when console feedback is on.
bool Log(JobContext& job, const std::string& text);

}  // namespace ombrix::script

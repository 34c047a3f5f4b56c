// Version and build stamp, fixed when the program is built.
#pragma once

namespace ombrix::cli {

extern const char* const kVersion;     // semantic version, e.g. "0.1.0"
extern const char* const kBuildStamp;  // "2026-12-15_02:22:04"

}  // namespace ombrix::cli

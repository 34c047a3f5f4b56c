// Bounds on the text one job or request may make the service hold at once, so that a
// large or endless file (/dev/zero) cannot exhaust the service's memory.
#pragma once

#include <cstddef>

namespace ombrix {

// Largest script text or text file read whole: ReadTextFile in scripts, and the widest
// text NumToStrPad builds. The same as the default request body limit, so that every
// script the REST API accepts can also be read from a file.
inline constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;

}  // namespace ombrix

// Random identifiers: job IDs, script IDs and UUIDs.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace ombrix {

// A random version-4 UUID's 128-bit value in base 57, least significant digit first,
// padded to 22 characters.
std::string ShortUID();
// Two ShortUIDs joined: 44 characters.
std::string LongUID();
// A random version-4 UUID in canonical lower-case form (36 characters).
std::string UUIDv4();

}  // namespace ombrix

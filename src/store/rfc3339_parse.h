// Reading back the date-times that records store (written by FormatRFC3339).
// Thread-safety: may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/time_text.h"

namespace ombrix {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; fraction digits beyond the
// ninth are ignored. The zero instant "0001-01-01T00:00:00Z" reads as unset. Nothing when
// the text has another form, a field is out of range, or the instant lies outside what
// the system clock can hold (about the years 1678 to 2261).
std::optional<Instant> ParseRFC3339(std::string_view text);

}  // namespace ombrix

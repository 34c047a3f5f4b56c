// Sizes written as text in settings, such as the request body limit "32M".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::api {

// Bytes for a size text: a whole or decimal number, optionally followed by a unit
// B, K, M, G or T (also written KB, MB, ... or KiB, MiB, ...; any letter case).
// Units are binary: "32M" is 32 × 1024 × 1024 bytes; "1.5K" is 1536. A fraction of a
// byte is dropped. Empty text, a sign, blanks, an unknown unit or a value beyond
// 2^64 − 1 give nothing.
std::optional<std::uint64_t> ParseSizeText(std::string_view text);

}  // namespace ombrix::api

// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], an optional leading "v")
// and their precedence, pre-release identifiers included.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped

  // Throws std::invalid_argument with the reason for a malformed text.
  static SemVer Parse(const std::string& text);
  // Precedence: build metadata ignored; a pre-release is lower than its release;
  // numeric identifiers compare numerically and below alphanumeric ones.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return std::is_eq(*this <=> other); }
};

// True when `latest` is strictly greater than `current`; false when either is empty.
// Throws std::invalid_argument when a non-empty text is not a semantic version.
bool IsThereANewVersion(const std::string& current, const std::string& latest);

}  // namespace ombrix

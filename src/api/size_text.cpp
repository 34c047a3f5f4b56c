#include "api/size_text.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace ombrix::api {
namespace {

// Wide enough that no step of the arithmetic below can overflow before it is checked.
__extension__ typedef unsigned __int128 Wide;

// The power of 1024 that a unit stands for, or nothing for an unknown unit.
std::optional<int> UnitPower(std::string_view unit) {
  std::string u(unit);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::string_view kLetters = "BKMGT";
  if (u.empty() || u == "B") return 0;
  std::size_t power = kLetters.find(u[0]);
  if (power == std::string_view::npos || power == 0) return std::nullopt;
  std::string_view rest = std::string_view(u).substr(1);
  if (rest.empty() || rest == "B" || rest == "IB") return static_cast<int>(power);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ParseSizeText(std::string_view text) {
  std::size_t i = 0;
  Wide whole = 0;
  constexpr Wide kMax = UINT64_MAX;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    if (whole > kMax) return std::nullopt;
    ++i;
  }
  std::size_t whole_digits = i;
  // Up to 18 fraction digits are kept exactly as a numerator over 10^digits.
  std::uint64_t fraction = 0, scale = 1;
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (fraction_digits < 18) {
        fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
      }
      ++fraction_digits;
      ++i;
    }
    if (fraction_digits == 0) return std::nullopt;
  }
  if (whole_digits == 0) return std::nullopt;
  std::optional<int> power = UnitPower(text.substr(i));
  if (!power) return std::nullopt;
  Wide multiplier = Wide{1} << (10 * *power);
  Wide bytes = whole * multiplier + fraction * multiplier / scale;
  if (bytes > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace ombrix::api

/*
 * Parses a version text into three numbers and a list of pre-release identifiers, and orders
 * versions by them. Parse cuts the text in a fixed order: leading v, build metadata, numeric core,
 * pre-release. The comparison relies on a rule Parse enforces: numeric identifiers have no leading
 * zeros, so their lengths can be compared without converting them.
 */
#include "core/semver.h"

#include <cctype>
#include <stdexcept>
#include <tuple>

namespace ombrix {
namespace {

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // For the last piece `at` is npos, and the count npos - start still reaches past the end, so
    // substr takes the rest. "1..2" yields an empty middle piece, which the callers' checks
    // reject.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::uint64_t Number(const std::string& s, const std::string& text) {
  // Nineteen digits at most: even 9999999999999999999 fits in 64 unsigned bits, so stoull cannot
  // overflow.
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) {
    throw std::invalid_argument("invalid semantic version \"" + text + "\": bad number \"" + s + "\"");
  }
  return std::stoull(s);
}

bool ValidIdentifier(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

SemVer SemVer::Parse(const std::string& text) {
  std::string s = !text.empty() && (text[0] == 'v' || text[0] == 'V') ? text.substr(1) : text;
  // This cut must come before the search for '-': the dash in "1.0.0+a-b" starts no pre-release.
  s = s.substr(0, s.find('+'));  // build metadata does not count
  std::string core = s.substr(0, s.find('-'));
  auto numbers = Split(core, '.');
  if (numbers.size() != 3) throw std::invalid_argument("invalid semantic version \"" + text + "\"");
  SemVer v{Number(numbers[0], text), Number(numbers[1], text), Number(numbers[2], text), {}};
  if (std::size_t dash = s.find('-'); dash != std::string::npos) {
    v.prerelease = Split(s.substr(dash + 1), '.');
    for (const std::string& id : v.prerelease) {
      if (!ValidIdentifier(id) || (AllDigits(id) && id.size() > 1 && id[0] == '0')) {
        throw std::invalid_argument("invalid semantic version \"" + text + "\": bad pre-release \"" + id +
                                    "\"");
      }
    }
  }
  return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); std::is_neq(c))
    return c;
  // The sizes are compared in reverse, so the version without a pre-release ranks higher: 1.0.0
  // against 1.0.0-rc is 1 <=> 0, greater.
  if (prerelease.empty() || o.prerelease.empty()) return o.prerelease.size() <=> prerelease.size();
  for (std::size_t i = 0; i < prerelease.size() && i < o.prerelease.size(); ++i) {
    const std::string &a = prerelease[i], &b = o.prerelease[i];
    bool an = AllDigits(a), bn = AllDigits(b);
    // Of two numeric identifiers the longer is the larger, so "9" ranks below "10" although text
    // order says otherwise.
    std::strong_ordering c = an && bn   ? std::is_eq(a.size() <=> b.size()) ? a <=> b : a.size() <=> b.size()
                               : an || bn ? (an ? std::strong_ordering::less : std::strong_ordering::greater)
                                        : a <=> b;
    if (std::is_neq(c)) return c;
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha is below 1.0.0-alpha.1.
  return prerelease.size() <=> o.prerelease.size();
}

bool IsThereANewVersion(const std::string& current, const std::string& latest) {
  if (current.empty() || latest.empty()) return false;
  return SemVer::Parse(latest) > SemVer::Parse(current);
}

}  // namespace ombrix

/*
 * Rewrites path and mask strings by text work alone, without asking a file system or server
 * whether anything exists. Slash clean-up rests on script::CleanPath, and the key functions strip
 * outer slashes from its result. SplitAtLastSlash and what builds on it do no cleaning, so doubled
 * slashes count there as empty elements.
 */
#include "remote/paths.h"

#include <algorithm>
#include <string_view>

#include "script/global_functions.h"

namespace ombrix::remote {
namespace {

bool PosixSafe(unsigned char c) {
  static constexpr std::string_view kPunctuation = "\"'@_/,.!~#$%^&()+={};[]-";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string TrimSlashes(std::string text, bool leading, bool trailing) {
  if (leading) text.erase(0, std::min(text.find_first_not_of('/'), text.size()));
  if (trailing) {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  return text;
}

// Cleaned, with the root spelled "" (both "." and "/" name it for keys).
std::string CleanKeyPath(const std::string& path) {
  std::string clean = script::CleanPath(path);
  return clean == "." || clean == "/" ? std::string() : clean;
}

}  // namespace

std::string EnsurePosix(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  bool in_run = false;
  for (char ch : path) {
    // Backslashes are turned before the test, so they survive as separators. A "_" from the input
    // is a safe character and ends a run: "a  b" gives "a_b", but "a _b" gives "a__b".
    auto c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    if (PosixSafe(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

std::string EnsureLeadingSlash(const std::string& path) {
  std::string clean = script::CleanPath(path);
  if (clean == ".") return "/";
  return clean.front() == '/' ? clean : "/" + clean;
}

std::string EnsureCloudDirFormat(const std::string& path) {
  // The root has to stay "": with the slash added it would become the prefix "/".
  std::string key = TrimSlashes(CleanKeyPath(path), true, false);
  return key.empty() ? key : key + "/";
}

std::string EnsureCloudFilePathFormat(const std::string& path) {
  return TrimSlashes(CleanKeyPath(path), true, true);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // Two empty sides skip CleanPath, which would spell them ".". With one side empty no "/" is
  // added, as that would turn the name "a" into the absolute "/a".
  if (folder.empty() && name.empty()) return "";
  if (folder.empty() || name.empty()) return script::CleanPath(folder + name);
  return script::CleanPath(folder + "/" + name);
}

SplitPattern SplitAtLastSlash(const std::string& pattern) {
  std::size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return {"", pattern};
  return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
}

std::string BaseName(const std::string& path) { return SplitAtLastSlash(path).name; }

std::string FolderWithSlash(const std::string& path) { return SplitAtLastSlash(path).folder; }

std::string DropLeadingElements(const std::string& pattern, std::int64_t n) {
  std::string folder = FolderWithSlash(pattern);
  std::vector<std::string> elements;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = folder.find('/', start);
    elements.push_back(folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Clamped while still signed, since a negative `n` cast to size_t would become huge and drop
  // everything.
  auto drop =
      static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(elements.size())));
  std::string out;
  for (std::size_t i = drop; i < elements.size(); ++i) out += (i > drop ? "/" : "") + elements[i];
  return out;
}

std::string EscapeMask(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string LiteralBackslashMask(const std::string& mask) {
  std::string out;
  for (char c : mask) {
    out += c;
    // Wildcards stay live, unlike in EscapeMask: `a\*` becomes `a\\*`, a literal backslash
    // followed by anything.
    if (c == '\\') out += '\\';
  }
  return out;
}

}  // namespace ombrix::remote

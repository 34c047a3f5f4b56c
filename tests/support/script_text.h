// Small helpers for library tests that write scripts and read what they printed.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace ombrix::testing {

// The lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `path` as a script string literal.
inline std::string Js(const std::filesystem::path& path) { return Json(path.string()).dump(); }

// The keys of a record, in their order.
inline std::vector<std::string> KeysOf(const OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

}  // namespace ombrix::testing

// Configuration files: finding `.ombrix.<ext>` in the configuration directory and reading
// any supported format into one flat table of settings.
//
// Thread-safety: plain functions over values; safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::cli {

// Settings read from a file. Keys are lower-cased; nested tables are flattened with
// '.' between levels ("server.port"). Values are JSON scalars (string, number,
// boolean) or arrays of scalars.
using ConfigValues = std::map<std::string, nlohmann::json>;

class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Extensions tried, in this order, after ".ombrix." when no file is named explicitly.
const std::vector<std::string>& ConfigFileExtensions();

// The first `.ombrix.<ext>` that exists in `dir`, or nothing.
std::optional<std::filesystem::path> FindConfigFile(const std::filesystem::path& dir);

// Reads `file` in the format its extension names: json; toml; yaml, yml; properties,
// props, prop (Java properties); hcl (flat HCL attributes and blocks); dotenv, env;
// ini. Throws ConfigFileError when the file cannot be read, its extension is not one
// of these, or its content does not parse.
ConfigValues ReadConfigFile(const std::filesystem::path& file);

}  // namespace ombrix::cli

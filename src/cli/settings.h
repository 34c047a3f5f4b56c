// Settings as every command reads them: the command-line flag when it was given, else
// the environment variable ZELQO_<KEY> when it is set and not empty, else the
// configuration file, else the default.
//
// Thread-safety: read-only after construction; safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/config_file.h"

namespace ombrix::cli {

// A flag of the selected command, as the parser saw it.
struct FlagValue {
  bool given = false;
  std::string value;         // the flag's text when given
  std::string default_text;  // the flag's default
};

class Settings {
 public:
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  Settings(std::map<std::string, FlagValue> flags, ConfigValues file, Environment env,
           std::map<std::string, std::string> defaults = {});

  // The process environment.
  static Environment ProcessEnvironment();

  std::string String(const std::string& key) const;
  // Integer texts; anything else gives 0.
  std::int64_t Int(const std::string& key) const;
  // true/false, 1/0, t/f, yes/no in any case; anything else gives false.
  bool Bool(const std::string& key) const;
  double Float(const std::string& key) const;
  // Go-style durations ("90s", "1h30m", "250ms") or a plain number of seconds.
  std::chrono::nanoseconds Duration(const std::string& key) const;
  // Comma-separated text, or a list in the configuration file.
  std::vector<std::string> List(const std::string& key) const;

 private:
  std::optional<std::string> Lookup(const std::string& key) const;

  std::map<std::string, FlagValue> flags_;
  ConfigValues file_;
  Environment env_;
  std::map<std::string, std::string> defaults_;
};

// ZELQO_ followed by the key in upper case.
std::string EnvironmentName(const std::string& key);

}  // namespace ombrix::cli

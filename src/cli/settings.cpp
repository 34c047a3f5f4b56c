/*
 * Each typed getter starts from the same text: String asks Lookup, which stops at the first source
 * that holds the key, and Int, Float, Bool, Duration and List parse what String returns. A key
 * found nowhere reads as an empty string, which parses to 0, false, a zero duration or an empty
 * list, so callers of the public getters cannot tell a missing setting from a zero one.
 */
#include "cli/settings.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace ombrix::cli {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Gives a file value the text form a flag would have, so one parser serves both. Strings bypass
// dump(), which would add quotes. The array ["a","b"] becomes "a,b" for List to split again, so an
// item that contains a comma comes back as two.
std::string ScalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const auto& item : v) out += (out.empty() ? "" : ",") + ScalarText(item);
    return out;
  }
  return v.dump();
}

}  // namespace

std::string EnvironmentName(const std::string& key) {
  std::string name = "ZELQO_" + key;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

Settings::Settings(std::map<std::string, FlagValue> flags, ConfigValues file, Environment env,
                   std::map<std::string, std::string> defaults)
    : flags_(std::move(flags)),
      file_(std::move(file)),
      env_(std::move(env)),
      defaults_(std::move(defaults)) {}

Settings::Environment Settings::ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> Settings::Lookup(const std::string& key) const {
  auto flag = flags_.find(key);
  // A given flag wins even when its value is empty, unlike a variable.
  if (flag != flags_.end() && flag->second.given) return flag->second.value;
  // A variable that is set but empty counts as unset, as for the key variables: an
  // empty ZELQO_PORT must not make the service listen on port 0.
  if (env_) {
    if (auto v = env_(EnvironmentName(key)); v && !v->empty()) return v;
  }
  // Only the file table has lower-cased keys; flags_ and defaults_ need the exact spelling.
  if (auto it = file_.find(Lower(key)); it != file_.end()) return ScalarText(it->second);
  // A known flag ends the search even with an empty default_text, so defaults_ serves only keys
  // without a flag.
  if (flag != flags_.end()) return flag->second.default_text;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string Settings::String(const std::string& key) const { return Lookup(key).value_or(""); }

std::int64_t Settings::Int(const std::string& key) const {
  std::string text = Trim(String(key));
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The parse must reach the terminator: "80x" gives 0, not 80.
  return !text.empty() && end && *end == '\0' ? v : 0;
}

double Settings::Float(const std::string& key) const {
  std::string text = Trim(String(key));
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0' ? v : 0;
}

bool Settings::Bool(const std::string& key) const {
  std::string v = Lower(Trim(String(key)));
  return v == "true" || v == "1" || v == "t" || v == "yes" || v == "y" || v == "on";
}

std::chrono::nanoseconds Settings::Duration(const std::string& key) const {
  std::string text = Trim(String(key));
  char* end = nullptr;
  double plain = std::strtod(text.c_str(), &end);
  if (!text.empty() && end && *end == '\0')
    return std::chrono::nanoseconds(static_cast<std::int64_t>(plain * 1e9));
  // "ms" stands before "m" because the first matching alternative wins; otherwise "250ms" would
  // match as 250 minutes.
  static const std::regex part(R"(([0-9]*\.?[0-9]+)(ns|us|µs|ms|s|m|h))");
  static const std::map<std::string, double> unit = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                                                     {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  std::size_t consumed = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), part), last; it != last; ++it) {
    // Parts must touch: in "1h 30m" the second match starts at 3 while consumed is 2, so the
    // result is zero.
    if (static_cast<std::size_t>(it->position()) != consumed) return {};
    total += std::stod((*it)[1]) * unit.at((*it)[2]);
    consumed += static_cast<std::size_t>(it->length());
  }
  return consumed == text.size() ? std::chrono::nanoseconds(static_cast<std::int64_t>(total))
                                 : std::chrono::nanoseconds{};
}

std::vector<std::string> Settings::List(const std::string& key) const {
  std::vector<std::string> out;
  std::istringstream in(String(key));
  for (std::string item; std::getline(in, item, ',');) {
    item = Trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace ombrix::cli

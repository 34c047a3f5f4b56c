#include "cli/settings.h"

#include <gtest/gtest.h>

namespace ombrix::cli {
namespace {

// Every setting read with a flag, a variable, a file value and a default in each
// combination: the first that has a value wins, and an empty variable has none.
TEST(SettingsTest, PrecedenceAndEmptyVariablesCountAsUnset) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;  // given on the command line
    std::optional<std::string> env;   // ZELQO_PORT as the environment holds it
    std::optional<std::string> file;  // in the configuration file
    std::string expected;
  };
  const Case cases[] = {
      {"flag wins", "1", "2", "3", "1"},
      {"variable before file", std::nullopt, "2", "3", "2"},
      {"empty variable leaves the file", std::nullopt, "", "3", "3"},
      {"empty variable leaves the default", std::nullopt, "", std::nullopt, "44399"},
      {"unset variable leaves the file", std::nullopt, std::nullopt, "3", "3"},
      {"empty flag is still given", "", "2", "3", ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, FlagValue> flags = {
        {"port", FlagValue{c.flag.has_value(), c.flag.value_or(""), "44399"}}};
    ConfigValues file;
    if (c.file) file["port"] = *c.file;
    Settings settings(flags, file, [&](const std::string& name) -> std::optional<std::string> {
      return name == "ZELQO_PORT" ? c.env : std::nullopt;
    });
    EXPECT_EQ(settings.String("port"), c.expected) << c.name;
  }

  // Settings without a flag fall back to their defaults the same way.
  Settings keyless({}, {}, [](const std::string&) { return std::optional<std::string>(""); },
                   {{"exportpassphrase", "built-in"}});
  EXPECT_EQ(keyless.String("exportpassphrase"), "built-in");
  EXPECT_TRUE(keyless.List("filejobfolders").empty());
}

}  // namespace
}  // namespace ombrix::cli

// Shell completion (bash, zsh) and man pages, written from the command table: every
// command, its descriptions and its flags as `ombrix` itself parses them, so that what
// the shell offers and what the pages say cannot drift from the program.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ombrix::cli {

struct FlagDoc {
  std::string key;           // the setting it sets (ZELQO_<KEY>); empty for --config and --help
  std::string long_name;     // "--file"
  std::string short_name;    // "-f", or empty
  std::string help;          // the flag's help text
  std::string default_text;  // empty when none
  bool takes_value = true;   // false for a switch such as --proxed
  bool names_file = false;   // its value is a file (completed as one)
};

struct CommandDoc {
  std::string name;         // "run"
  std::string summary;      // the one-line description
  std::string description;  // the long description
  std::vector<FlagDoc> flags;
};

struct CommandTableDoc {
  std::string program = "ombrix";
  std::string summary;      // the program's one-line description
  std::string description;  // its long description
  std::vector<FlagDoc> global_flags;
  std::vector<CommandDoc> commands;
};

// A bash completion script defining `_ombrix` and registering it for `ombrix`.
std::string BashCompletion(const CommandTableDoc& table);

// A zsh completion function file (`#compdef ombrix`), for a folder of fpath.
std::string ZshCompletion(const CommandTableDoc& table);

// Man pages in roff (man macros): "ombrix.1" and "ombrix-<command>.1" for each command,
// keyed by file name. `version` and `date` go into the pages' title lines.
std::map<std::string, std::string> ManPages(const CommandTableDoc& table, const std::string& version,
                                            const std::string& date);

}  // namespace ombrix::cli

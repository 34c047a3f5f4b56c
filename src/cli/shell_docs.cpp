/*
 * Turns one table of commands and flags into a bash completion script, a zsh completion script and
 * a set of man pages, all returned as strings for the caller to print or store. The three public
 * functions walk the same table and share the helpers that list flag names, quote and escape. Each
 * output has its own escaping: SingleQuoted for shell words, ZshDescription for text that zsh
 * parses again, Roff for the pages. The help command does not come from the table; each output
 * adds it as fixed text.
 */
#include "cli/shell_docs.h"

#include <sstream>

namespace ombrix::cli {
namespace {

// The names of a flag as the shell offers them: the short one first.
std::vector<std::string> NamesOf(const FlagDoc& flag) {
  std::vector<std::string> names;
  if (!flag.short_name.empty()) names.push_back(flag.short_name);
  names.push_back(flag.long_name);
  return names;
}

std::string Joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

std::string FlagWords(const std::vector<FlagDoc>& flags) {
  std::vector<std::string> words;
  for (const FlagDoc& f : flags) {
    for (const std::string& n : NamesOf(f)) words.push_back(n);
  }
  return Joined(words, " ");
}

// The bash `case` patterns for the flags of `flags` that take a file, and that take
// another value.
void ValuePatterns(const std::vector<FlagDoc>& flags, std::vector<std::string>& files,
                   std::vector<std::string>& others) {
  // Appends to both lists without clearing them, so callers pass fresh vectors. Both names of a
  // flag are added, because the word before the cursor may be either one; flags without a value
  // land in neither list.
  for (const FlagDoc& f : flags) {
    if (!f.takes_value) continue;
    for (const std::string& n : NamesOf(f)) (f.names_file ? files : others).push_back(n);
  }
}

// Text inside single quotes of a shell word.
std::string SingleQuoted(const std::string& text) {
  // A single-quoted shell word cannot contain a single quote, so each one closes the word, adds an
  // escaped quote and opens the word again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A description inside the brackets of a zsh _arguments entry or after the colon of a
// _describe item.
std::string ZshDescription(const std::string& text) {
  // Brackets and colons delimit the fields of a zsh spec, so they get a backslash, as does the
  // backslash itself. This escaping must run before SingleQuoted, which protects the result from
  // the shell.
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ZshFlagSpecs(const std::vector<FlagDoc>& flags, const std::string& indent) {
  std::string out;
  for (const FlagDoc& f : flags) {
    std::vector<std::string> names = NamesOf(f);
    // The exclusion list stops zsh from offering one name of a flag once the other has been typed;
    // a flag with a single name needs none.
    std::string exclusion = names.size() > 1 ? "(" + Joined(names, " ") + ")" : "";
    std::string action;
    // An action of one space tells _arguments that a value is required but that there is nothing
    // to suggest for it.
    if (f.takes_value) action = f.names_file ? ":file:_files" : ":value: ";
    // The braces stay outside the quotes so that zsh expands them into one spec per name. Names -p
    // and --port give '(-p --port)'{-p,--port} followed by the quoted help.
    std::string entry =
        names.size() > 1 ? SingleQuoted(exclusion) + "{" + Joined(names, ",") + "}" : names.front();
    // Each entry ends in a line continuation, so the caller must write more of the same command
    // after the last one.
    out += indent + entry + SingleQuoted("[" + ZshDescription(f.help) + "]" + action) + " \\\n";
  }
  return out;
}

// Text for roff: backslashes and hyphens escaped, no line starting with a control
// character.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A dot or quote at the start of a line would be read as a roff request. The zero-width \& in
    // front keeps it text, so ".ombrix" becomes "\&.ombrix". The start of the string counts as a
    // line start too.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string TitleOf(const std::string& name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string RoffFlag(const FlagDoc& f) {
  std::string out;
  for (const std::string& n : NamesOf(f)) out += (out.empty() ? "" : ", ") + ("\\fB" + Roff(n) + "\\fR");
  // The placeholder for the value is the setting's key in capitals, or FILE for a flag without a
  // key.
  if (f.takes_value) out += " \\fI" + Roff(f.key.empty() ? "FILE" : TitleOf(f.key)) + "\\fR";
  return out;
}

void RoffOptions(std::ostringstream& page, const std::vector<FlagDoc>& flags) {
  for (const FlagDoc& f : flags) {
    page << ".TP\n" << RoffFlag(f) << "\n" << Roff(f.help) << "\n";
    if (!f.default_text.empty()) page << ".br\nDefault: " << Roff(f.default_text) << "\n";
    if (!f.key.empty()) {
      // Builds the same name as EnvironmentName in settings.cpp; the two must change together, or
      // the pages will document variables that Lookup does not read.
      std::string env = "ZELQO_";
      for (char c : f.key) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      page << ".br\nEnvironment: \\fB" << Roff(env) << "\\fR; configuration file key: \\fB" << Roff(f.key)
           << "\\fR.\n";
    }
  }
}

// The sections every page ends with.
void RoffCommonEnd(std::ostringstream& page, const CommandTableDoc& table, const std::string& self) {
  page << ".SH FILES\n"
       << ".TP\n\\fI/etc/xdg/Quendrall/OMBRIXv1\\fR\n"
       << "The configuration directory (the first folder of \\fBXDG_CONFIG_DIRS\\fR, default "
          "\\fI/etc/xdg\\fR, followed by \\fIQuendrall/OMBRIXv1\\fR): records, certificates, logs, "
          "modules and the configuration file \\fI.ombrix.yaml\\fR.\n"
       << ".TP\n\\fI/usr/share/ombrix/manage\\fR\n"
       << "The administration UI, served when the configuration directory has no \\fImanage\\fR folder.\n";
  page << ".SH SEE ALSO\n";
  std::vector<std::string> others;
  if (self != table.program) others.push_back("\\fB" + table.program + "\\fR(1)");
  for (const CommandDoc& c : table.commands) {
    // The page leaves itself out of the list. The comparison uses the unescaped name, so self must
    // be passed without roff escapes.
    if (table.program + "-" + c.name != self)
      others.push_back("\\fB" + Roff(table.program + "-" + c.name) + "\\fR(1)");
  }
  others.push_back("\\fBsystemctl\\fR(1)");
  page << Joined(others, ",\n") << "\n";
}

}  // namespace

std::string BashCompletion(const CommandTableDoc& table) {
  std::vector<std::string> names;
  for (const CommandDoc& c : table.commands) names.push_back(c.name);
  std::ostringstream out;
  // The generated loop takes the first word before the cursor that names a command. The flags
  // variable starts with the global flags, and the branch of that command appends its own.
  out << "# bash completion for " << table.program << "; written by `" << table.program
      << " completion bash` from its command table.\n"
      << "_" << table.program << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      << "  local command= i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in\n"
      << "      " << Joined(names, "|") << "|help) command=${COMP_WORDS[i]}; break ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  local flags=" << SingleQuoted(FlagWords(table.global_flags)) << "\n"
      << "  case $command in\n";
  for (const CommandDoc& c : table.commands) {
    std::vector<std::string> files, others;
    ValuePatterns(c.flags, files, others);
    out << "    " << c.name << ")\n"
        << "      flags+=" << SingleQuoted(" " + FlagWords(c.flags)) << "\n";
    // The case line is written only when there are patterns, since an empty pattern list would be
    // a bash syntax error.
    if (!files.empty())
      out << "      case $prev in " << Joined(files, "|")
          << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;; esac\n";
    // Returning without filling COMPREPLY offers nothing, instead of suggesting flags or commands
    // where a free value belongs.
    if (!others.empty()) out << "      case $prev in " << Joined(others, "|") << ") return ;; esac\n";
    out << "      ;;\n";
  }
  std::vector<std::string> files, others;
  ValuePatterns(table.global_flags, files, others);
  out << "  esac\n";
  // Placed after the command branches, so global file flags complete file names with or without a
  // command.
  if (!files.empty())
    out << "  case $prev in " << Joined(files, "|")
        << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;; esac\n";
  // A word starting with a dash completes to flags. Otherwise command names are offered only until
  // a command is chosen, or for the one word directly after help.
  out << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      << "  elif [[ -z $command || $command == help ]]; then\n"
      << "    [[ $command == help && ${COMP_WORDS[COMP_CWORD - 1]} != help ]] && return\n"
      << "    COMPREPLY=($(compgen -W " << SingleQuoted(Joined(names, " ") + (" help")) << " -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -F _" << table.program << " " << table.program << "\n";
  return out.str();
}

std::string ZshCompletion(const CommandTableDoc& table) {
  std::ostringstream out;
  // The #compdef tag has to be the first line, because zsh's completion system looks for it there.
  // In the script, ret stays 1 until some completion call succeeds.
  out << "#compdef " << table.program << "\n"
      << "# zsh completion for " << table.program << "; written by `" << table.program
      << " completion zsh` from its command table.\n"
      << "_" << table.program << "() {\n"
      << "  local curcontext=$curcontext state line ret=1\n"
      << "  local -a commands\n"
      << "  commands=(\n";
  for (const CommandDoc& c : table.commands)
    out << "    " << SingleQuoted(c.name + ":" + ZshDescription(c.summary)) << "\n";
  out << "    'help:Help about any command'\n"
      << "  )\n"
      << "  _arguments -C \\\n"
      << ZshFlagSpecs(table.global_flags, "    ") << "    '1: :->command' \\\n"
      << "    '*:: :->arguments' && ret=0\n"
      << "  case $state in\n"
      << "    command) _describe -t commands 'ombrix command' commands && ret=0 ;;\n"
      << "    arguments)\n"
      << "      case $words[1] in\n";
  // The '*::' spec above narrows words to the remaining arguments, so $words[1] is the command
  // name here. Global flags are repeated in each branch because they may also follow the command.
  for (const CommandDoc& c : table.commands) {
    out << "        " << c.name << ")\n"
        << "          _arguments \\\n"
        << ZshFlagSpecs(c.flags, "            ") << ZshFlagSpecs(table.global_flags, "            ")
        << "            && ret=0 ;;\n";
  }
  out << "        help) _describe -t commands 'ombrix command' commands && ret=0 ;;\n"
      << "      esac ;;\n"
      << "  esac\n"
      << "  return ret\n"
      << "}\n"
      << "_" << table.program << " \"$@\"\n";
  return out.str();
}

std::map<std::string, std::string> ManPages(const CommandTableDoc& table, const std::string& version,
                                            const std::string& date) {
  std::map<std::string, std::string> pages;
  // Completes the .TH line after title and section: date, source and manual name, each quoted
  // because they may contain spaces.
  const std::string footer = "\"" + date + "\" \"" + table.program + " " + version + "\" \"User Commands\"\n";
  {
    std::ostringstream page;
    page << ".TH " << TitleOf(table.program) << " 1 " << footer << ".SH NAME\n"
         << table.program << " \\- " << Roff(table.summary) << "\n"
         << ".SH SYNOPSIS\n"
         << ".B " << table.program
         << "\n[\\fB\\-\\-config\\fR \\fIFILE\\fR] [\\fICOMMAND\\fR] [\\fIFLAGS\\fR]\n"
         << ".SH DESCRIPTION\n"
         << Roff(table.description) << "\n.PP\n"
         << "Without a command, \\fB" << table.program << "\\fR starts the service exactly as \\fB"
         << table.program << " serve\\fR does, with the settings of \\fBserve\\fR at their defaults.\n"
         << "Every flag is also a setting, read in this order: the flag, the environment variable "
            "\\fBZELQO_\\fR followed by the setting's name in capitals, the configuration file, the "
            "default.\n"
         << ".SH COMMANDS\n";
    for (const CommandDoc& c : table.commands) {
      page << ".TP\n\\fB" << Roff(c.name) << "\\fR\n"
           << Roff(c.summary) << "; see \\fB" << Roff(table.program + "-" + c.name) << "\\fR(1).\n";
    }
    page << ".TP\n\\fBhelp\\fR [\\fICOMMAND\\fR]\nHelp about any command.\n"
         << ".SH OPTIONS\n";
    RoffOptions(page, table.global_flags);
    page << ".SH SHELL COMPLETION\n"
         << "\\fB" << table.program << " completion bash\\fR and \\fB" << table.program
         << " completion zsh\\fR print the completion scripts that the package installs.\n";
    RoffCommonEnd(page, table, table.program);
    pages[table.program + ".1"] = page.str();
  }
  for (const CommandDoc& c : table.commands) {
    // This name serves as title, file name and self for RoffCommonEnd, which must build it the
    // same way to recognise the page.
    std::string name = table.program + "-" + c.name;
    std::ostringstream page;
    page << ".TH " << TitleOf(name) << " 1 " << footer << ".SH NAME\n"
         << Roff(name) << " \\- " << Roff(c.summary) << "\n"
         << ".SH SYNOPSIS\n"
         << ".B " << table.program << " " << Roff(c.name) << "\n"
         << (c.flags.empty() ? "" : "[\\fIFLAGS\\fR] ") << "[\\fB\\-\\-config\\fR \\fIFILE\\fR]\n"
         << ".SH DESCRIPTION\n";
    // The long description keeps its line breaks.
    std::string description = c.description;
    while (!description.empty() && description.back() == '\n') description.pop_back();
    std::istringstream lines(description);
    std::string line;
    bool first = true;
    // Roff fills lines into paragraphs, so a .br goes before each line but the first. Trailing
    // newlines were removed above, so the section does not end in blank lines.
    while (std::getline(lines, line)) {
      page << (first ? "" : ".br\n") << Roff(line) << "\n";
      first = false;
    }
    page << ".SH OPTIONS\n";
    RoffOptions(page, c.flags);
    RoffOptions(page, table.global_flags);
    RoffCommonEnd(page, table, name);
    pages[name + ".1"] = page.str();
  }
  return pages;
}

}  // namespace ombrix::cli

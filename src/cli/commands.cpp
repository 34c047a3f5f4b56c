/*
 * Turns the command line into one of the program's commands. Main first brings the configuration
 * directory into place, builds a CommandLine and parses argv into the value maps of its Command
 * members. It then either answers directly (help, completion, manpages, info) or combines flags,
 * configuration file, environment and defaults into Settings for run, start or serve. The same
 * FlagSpec entries feed the parser and the generated documentation, so a flag is declared in one
 * place. run and serve check their heap and library settings before the script engine starts.
 */
#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/service.h"
#include "api/size_text.h"
#include "cli/settings.h"
#include "cli/shell_docs.h"
#include "cli/start_command.h"
#include "cli/version.h"
#include "core/config_dir.h"
#include "core/crypto.h"
#include "core/process_keys.h"
#include "core/process_state.h"
#include "core/program_log.h"
#include "library/library.h"
#include "remote/remote.h"
#include "script/interpreter.h"
#include "script/job_runner.h"

namespace ombrix::cli {
namespace {

// Encrypted script exports are sealed with the SHA-256 of this passphrase. It is the
// installation's default; operators can set their own ("exportpassphrase").
constexpr const char* kDefaultExportPassphrase = "Quendrall-Ombrix!-Export-Key-2022#";

// Memory limit of every job's interpreter (script::kDefaultJobHeapBytes).
constexpr const char* kDefaultJobHeap = "64M";

// Settings that have no flag; they come from the environment or the configuration file.
const std::map<std::string, std::string>& SettingDefaults() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid.
  static const std::map<std::string, std::string> defaults = {
      {"exportpassphrase", kDefaultExportPassphrase},
      {"ek", kDefaultConfigPassphrase},
      {"jobheap", kDefaultJobHeap},
      {"twiliourl", std::string(library::kTwilioApiUrl)}};
  return defaults;
}

// One flag bound to a setting key of the same name.
struct FlagSpec {
  // Names the entry in Command's maps and in the result of Flags(), and is the key under which the
  // actions read the value from Settings.
  std::string key;
  std::string names;  // CLI11 names, e.g. "-f,--file"
  // Not handed to CLI11: it travels through Flags() to Settings and through DocOf to the
  // documentation. An option left out therefore still has a count of 0.
  std::string default_text;
  std::string help;
  // The Declare calls fill these fields by position: a trailing `false, true` means an option
  // whose value names a file, a single trailing `true` means a switch without a value.
  bool boolean = false;
  bool file = false;  // the value names a file (shell completion offers files)
};

// Ties one CLI11 subcommand to the storage its options are parsed into. CLI11 keeps references to
// the map elements that Declare passes to it. std::map does not move its elements, so later
// Declare calls leave those references valid, but parsed text reaches only the object on which
// Declare was called, not a copy of it.
struct Command {
  explicit Command(CLI::App* command) : app(command) {}

  CLI::App* app;
  std::vector<FlagSpec> specs;
  std::map<std::string, std::string> values;  // key -> parsed text
  std::map<std::string, CLI::Option*> options;
  std::map<std::string, bool> booleans;

  // Call before parsing. operator[] creates the map element that the parser later writes to, in
  // `booleans` for a switch and in `values` for the rest.
  void Declare(const FlagSpec& spec) {
    specs.push_back(spec);
    if (spec.boolean) {
      options[spec.key] = app->add_flag(spec.names, booleans[spec.key], spec.help);
    } else {
      options[spec.key] = app->add_option(spec.names, values[spec.key], spec.help);
    }
  }

  // Meaningful after parsing. With `--port 8080` the entry for "port" has given = true and value
  // "8080"; without the flag, given is false, value is left unset and default_text is "44399".
  std::map<std::string, FlagValue> Flags() const {
    std::map<std::string, FlagValue> out;
    for (const FlagSpec& s : specs) {
      FlagValue v;
      // The count decides, not the text, so an option typed with an empty value still differs from
      // one left out.
      v.given = options.at(s.key)->count() > 0;
      v.default_text = s.default_text;
      // A switch becomes the text "true" or "false", so flags of both kinds reach Settings in one
      // form.
      if (v.given) v.value = s.boolean ? (booleans.at(s.key) ? "true" : "false") : values.at(s.key);
      out[s.key] = v;
    }
    return out;
  }
};

void PrintInfo() {
  std::printf("Quendrall Ombrix!\n");
  std::printf("Version:     %s\r\n", kVersion);
  std::printf("Built on:    %s\r\n", kBuildStamp);
}

// The configuration file named by --config, or `.ombrix.<ext>` in the configuration
// directory; a missing or unreadable file leaves the settings to flags, environment
// and defaults.
ConfigValues LoadConfigFile(const std::string& named, const ConfigDir& dir) {
  std::optional<std::filesystem::path> file;
  if (!named.empty()) {
    // A named file is used on its own: when it cannot be read, the configuration directory is not
    // searched for a replacement.
    file = named;
  } else {
    file = FindConfigFile(dir.root);
  }
  if (!file) return {};
  try {
    ConfigValues values = ReadConfigFile(*file);
    // Reached only after the read succeeded, because ReadConfigFile reports a problem by throwing;
    // the message thus names a file whose values are in use.
    std::cout << "Using config file: " << file->string() << std::endl;
    return values;
  } catch (const ConfigFileError&) {
    return {};
  }
}

// The script function library and the remote file clients, on every job's interpreter.
std::function<void(script::Binder&)> JobFunctions(const library::LibrarySettings& library_settings) {
  // The settings are captured by value, since the returned function is called later, once the
  // caller's own object may be gone.
  return [library_settings](script::Binder& bind) {
    library::InstallLibraryWith(bind, library_settings);
    remote::InstallRemoteClients(bind);
  };
}

// What the settings decide for the function library; nothing (after saying why) when a
// setting is invalid.
std::optional<library::LibrarySettings> LibrarySettingsOf(const Settings& settings) {
  std::string twilio = settings.String("twiliourl");
  std::optional<std::string> base = library::NormalTwilioBaseUrl(twilio);
  if (!base) {
    std::cout << "Invalid twiliourl setting: " << twilio << " (scheme, host and optional port, such as "
              << library::kTwilioApiUrl << ")" << std::endl;
    return std::nullopt;
  }
  // The normalised address is passed on, not the text as it was written in the setting.
  return library::LibrarySettings{.twilio_url = *base};
}

// The `jobheap` setting in bytes; nothing (after saying why) when it is not a size of
// at least 16 MiB.
std::optional<std::size_t> JobHeapLimit(const Settings& settings) {
  std::string text = settings.String("jobheap");
  std::optional<std::uint64_t> bytes = api::ParseSizeText(text);
  // The parser yields 64 bits, so the SIZE_MAX test keeps the cast from cutting a large value
  // where size_t is narrower. "64M" gives 67108864 and passes; "8M" gives 8388608, which is below
  // 16 MiB, and is refused.
  if (bytes && *bytes >= script::kMinJobHeapBytes && *bytes <= SIZE_MAX)
    return static_cast<std::size_t>(*bytes);
  std::cout << "Invalid jobheap setting: " << text << " (a size of at least 16M, such as 64M)" << std::endl;
  return std::nullopt;
}

// Runs one script in this process and returns the script's code, or 1 when a setting is invalid.
// The settings are checked before InitEngine, so those early returns have no engine to shut down.
int RunAction(const Settings& settings, const ConfigDir& dir) {
  std::optional<std::size_t> heap = JobHeapLimit(settings);
  if (!heap) return 1;
  std::optional<library::LibrarySettings> library_settings = LibrarySettingsOf(settings);
  if (!library_settings) return 1;
  script::InitEngine();
  DiscardingProgramLog log;  // `run` opens no program log
  script::JobEnvironment env{
      .process = Process(),
      .log = log,
      .config = dir,
      .export_key = Sha256(settings.String("exportpassphrase")),
      .config_key = ConfigurationKey(Settings::ProcessEnvironment(), settings.String("ek")),
      .heap_limit_bytes = *heap,
      .install_library = JobFunctions(*library_settings)};
  int code = script::RunCommand(env, settings.String("file"), settings.String("params"));
  script::ShutdownEngine();
  return code;
}

// Returns only when a setting is invalid; once the service has run, the process ends inside this
// function with the code from Serve. Callers must not rely on any work placed after the call.
int ServeAction(const Settings& settings, const ConfigDir& dir) {
  std::optional<std::size_t> heap = JobHeapLimit(settings);
  if (!heap) return 1;
  std::optional<library::LibrarySettings> library_settings = LibrarySettingsOf(settings);
  if (!library_settings) return 1;
  script::InitEngine();
  api::ServeSettings s{.version = kVersion,
                       .build_stamp = kBuildStamp,
                       .bindto = settings.String("bindto"),
                       .port = static_cast<int>(settings.Int("port")),
                       .cert = settings.String("cert"),
                       .key = settings.String("key"),
                       .jwtlife = settings.Int("jwtlife"),
                       .bodylimit = settings.String("bodylimit"),
                       .metricswl = settings.List("metricswl"),
                       .runners = static_cast<int>(settings.Int("runners")),
                       .proxed = settings.Bool("proxed"),
                       .ratelim = static_cast<int>(settings.Int("ratelim")),
                       .ratelimcp = settings.Float("ratelimcp"),
                       .version_url = settings.String("versionurl"),
                       .export_key = Sha256(settings.String("exportpassphrase")),
                       .config_key = ConfigurationKey(Settings::ProcessEnvironment(), settings.String("ek")),
                       .job_heap_bytes = *heap,
                       .install_library = JobFunctions(*library_settings),
                       .filejobfolders = settings.List("filejobfolders"),
                       .cluster = settings.String("cluster"),
                       .cluster_timeout = settings.Int("clustertimeout")};
  int code = api::Serve(s, dir);
  // Jobs that outlived the pool's shutdown limit may still hold engine contexts: the
  // process ends here without running static destructors under them.
  std::fflush(nullptr);
  // _Exit does not promise to flush C streams, which is why fflush(nullptr) comes first: it writes
  // out all open output streams.
  std::_Exit(code);
}

// The command table: the commands, their texts and their flags, as the parser, the help
// output, the shell completion and the man pages all see them.
// Not movable: the parser holds references into the commands' value maps.
struct CommandLine {
  explicit CommandLine(const ConfigDir& dir);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CommandTableDoc Doc() const;

  // Must stay the first of the parser members: they are initialised in declaration order, and the
  // ones below call root.add_subcommand.
  CLI::App root{"Quendrall Ombrix!: Managed File Transfer via REST API.", "ombrix"};
  std::string config_file;
  Command run{root.add_subcommand("run", "Run a Quendrall Ombrix! script")};
  Command serve{root.add_subcommand("serve", "Starts Quendrall Ombrix! Web Service")};
  Command start{root.add_subcommand("start", "Attempts to start a job by script ID via REST API")};
  Command info{root.add_subcommand("info", "Displays some information about Ombrix!")};
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  std::vector<std::string> help_topic;
  // Hidden: what the package installs is written by these two.
  CLI::App* completion = root.add_subcommand("completion", "Print the shell completion script")->group("");
  std::string completion_shell;
  CLI::App* manpages = root.add_subcommand("manpages", "Write the man pages into a folder")->group("");
  std::string manpages_folder;
};

// Declares the flags of the four public commands and the arguments of the helper commands. `dir`
// only supplies the default certificate and key paths; nothing is read from it here.
CommandLine::CommandLine(const ConfigDir& dir) {
  root.add_option("--config", config_file,
                  "config file (default is %PROGRAMDATA%|$XDG_CONFIG_DIRS/.ombrix.yaml)");
  // At most one command word is accepted. None is valid too, and Main then chooses serve.
  root.require_subcommand(0, 1);
  root.fallthrough();
  // The commands exist before this body runs, so they do not inherit the setting: each
  // passes --config (given after the command word) up to the root.
  for (CLI::App* command : root.get_subcommands({})) command->fallthrough();

  run.app->footer("Run a Quendrall Ombrix! script either from file or from the database (by ID).");
  run.Declare({"file", "-f,--file", "", "The script file to be run", false, true});
  // The short name -p means params here and port under serve; the two do not clash because each
  // subcommand has its own options.
  run.Declare({"params", "-p,--params", "", "A JSON array of parameter objects (see documentation)"});

  serve.app->footer("Starts  Quendrall Ombrix! Web Service");
  // The defaults follow the configuration directory, so the help pages generated from this table
  // show the paths of the environment they are generated in.
  std::string certs = (dir.root / "certs").string();
  serve.Declare({"bindto", "-b,--bindto", "127.0.0.1", "IP address to bind to"});
  // Values are stored as text, numbers included, so CLI11 does not check that this is a number;
  // ServeAction converts it through Settings.Int.
  serve.Declare({"port", "-p,--port", "44399", "Port to run REST API server on"});
  serve.Declare(
      {"cert", "-c,--cert", certs + "/server.crt", "Path to the server's certificate for TLS", false, true});
  serve.Declare({"key", "-k,--key", certs + "/server.key", "Path to the server's key for TLS", false, true});
  serve.Declare({"jwtlife", "-j,--jwtlife", "60", "Maximum life (in minutes) of JWT auth tokens"});
  serve.Declare({"bodylimit", "--bodylimit", "32M", "Maximum size of the HTTPS request body"});
  serve.Declare(
      {"metricswl", "--metricswl", "127.0.0.1,::1", "IP addresses allowed to access the /metrics route"});
  serve.Declare({"runners", "-r,--runners", "32", "Maximum number of jobs to be run concurrently"});
  serve.Declare(
      {"proxed", "--proxed", "false", "Set to true if running behind a proxy (default: false)", true});
  serve.Declare({"ratelim", "--ratelim", "1000",
                 "Rate-limiter: number of allowed requests per second (global limit, default: 1000)"});
  serve.Declare(
      {"ratelimcp", "--ratelimcp", "3",
       "Rate-limiter: number of allowed requests per second for critical URI paths (per client IP)"});
  serve.Declare({"filejobfolders", "--filejobfolders", "",
                 "Folders (comma-separated) whose script files FILE jobs may run; empty: any file"});
  serve.Declare({"cluster", "--cluster", "",
                 "PostgreSQL connection string of the cluster this node joins; empty: a single node"});
  serve.Declare({"clustertimeout", "--clustertimeout", "10",
                 "Seconds a cluster node may miss heartbeats before the cluster settles its jobs"});

  start.app->footer(
      "The \"start\" command invokes Ombrix!'s REST API to start a job by its\n"
      "script ID. It also supports optional parameters (see documentation\n"
      "for the parameters JSON format).\n");
  start.Declare({"scriptid", "-s,--scriptid", "", "ID of the script to be started"});
  start.Declare({"apikey", "-a,--apikey", "", "API Key allowed to run this script"});
  start.Declare({"host", "--host", "127.0.0.1:44399", "host:port (default: 127.0.0.1:44399)"});
  start.Declare({"params", "--params", "", "parameters in JSON format"});
  start.Declare({"insecure", "--insecure", "false",
                 "Do not verify the service's certificate (for set-ups without a trusted certificate)",
                 true});

  info.app->footer("Displays some information about Quendrall Ombrix!");

  help->add_option("command", help_topic, "the command to explain");
  completion->add_option("shell", completion_shell, "bash or zsh")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh"}));
  manpages->add_option("folder", manpages_folder, "where the pages are written")->required();
}

// Splits the CLI11 names at the comma. "-f,--file" gives the short name "-f" and the long name
// "--file"; "--bodylimit" has no comma and gives an empty short name. A pair must therefore be
// written with the short name first and no blank after the comma.
FlagDoc DocOf(const FlagSpec& flag) {
  FlagDoc doc{.key = flag.key,
              .help = flag.help,
              .default_text = flag.default_text,
              .takes_value = !flag.boolean,
              .names_file = flag.file};
  std::string names = flag.names;
  std::size_t comma = names.find(',');
  doc.short_name = comma == std::string::npos ? "" : names.substr(0, comma);
  doc.long_name = comma == std::string::npos ? names : names.substr(comma + 1);
  return doc;
}

CommandTableDoc CommandLine::Doc() const {
  CommandTableDoc doc{.summary = "Quendrall Ombrix!", .description = root.get_description()};
  // --help is written out by hand because CLI11 adds that flag itself and no FlagSpec describes
  // it.
  doc.global_flags = {
      {.long_name = "--config", .help = root.get_option("--config")->get_description(), .names_file = true},
      {.long_name = "--help", .short_name = "-h", .help = "Print the help and exit", .takes_value = false}};
  // help, completion and manpages are plain CLI::App objects without specs and stay out of the
  // documented table. A new public command has to be added to this list to appear there.
  for (const Command* command : {&run, &serve, &start, &info}) {
    CommandDoc c{.name = command->app->get_name(),
                 .summary = command->app->get_description(),
                 .description = command->app->get_footer()};
    // Flags keep the order in which the constructor declared them.
    for (const FlagSpec& flag : command->specs) c.flags.push_back(DocOf(flag));
    doc.commands.push_back(std::move(c));
  }
  return doc;
}

// `ombrix manpages FOLDER`: one file per page; the exit code.
int WriteManPages(const CommandTableDoc& doc, const std::filesystem::path& folder) {
  // The error code is not examined: a folder that could not be created shows up below as a page
  // that cannot be written.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The page date is the first ten characters of the build stamp.
  std::string date = std::string(kBuildStamp).substr(0, 10);
  for (const auto& [name, text] : ManPages(doc, kVersion, date)) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << text;
    // One test covers a failed open, write or flush, since each leaves the stream in a failed
    // state. The first failure ends the loop, and pages written before it stay in the folder.
    if (!out.flush()) {
      std::cout << "Cannot write " << (folder / name).string() << std::endl;
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Builds a temporary table just to describe it; no command line is parsed and no directory is
// renamed.
CommandTableDoc CommandTable() { return CommandLine(LocateConfigDir()).Doc(); }

// The hidden commands that write the completion scripts and the man pages run while
// the program is built and packaged: they leave the configuration directory alone.
bool WritesDocumentationOnly(int argc, char** argv) {
  // Looks at the raw first argument because this is asked before the parser exists. argc is tested
  // first, so a bare program name does not read past the arguments.
  return argc > 1 && (std::string(argv[1]) == "completion" || std::string(argv[1]) == "manpages");
}

// The order matters: rename the former directory, locate the current one, create the process
// state, then build and parse the command table, whose defaults depend on the directory. Commands
// that need no settings return before Settings is built.
int Main(int argc, char** argv) {
  // Runs before LocateConfigDir, so the lookup below sees the directory after the rename. A value
  // here is an error text and ends the program; no value means it can go on.
  if (auto error = WritesDocumentationOnly(argc, argv) ? std::nullopt : MigrateFormerConfigDir()) {
    std::printf("Could not rename cfg dir: %s\n", error->c_str());
    std::printf("Please rename \"SKORRELv1\" folder in your %%AppData%% path to \"OMBRIXv1\" manually\n");
    return 1;
  }
  ConfigDir dir = LocateConfigDir();
  Process();  // the registries exist before any command runs

  CommandLine line(dir);
  CLI::App& root = line.root;
  Command& run = line.run;
  Command& start = line.start;
  Command& serve = line.serve;
  Command& info = line.info;
  CLI::App* help = line.help;
  const std::vector<std::string>& help_topic = line.help_topic;
  const std::string& config_file = line.config_file;

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error and gives CLI11's own code. Zero means that help was
    // asked for; the other codes are all reduced to 1.
    int code = root.exit(e);
    if (code == 0) return 0;  // --help
    std::cout << e.what() << std::endl;
    return 1;
  }

  if (help->parsed()) {
    CLI::App* topic = &root;
    // Called with an empty filter, this lists all subcommands; without an argument it would list
    // only those found on the command line.
    for (CLI::App* command : root.get_subcommands({})) {
      // Only the first word is looked up. An unknown or absent name leaves `topic` at the root, so
      // the general help is printed.
      if (!help_topic.empty() && command->get_name() == help_topic.front()) topic = command;
    }
    std::cout << topic->help();
    return 0;
  }
  if (line.completion->parsed()) {
    // The parser has already limited the shell to bash or zsh, so anything other than bash is zsh
    // here.
    std::cout << (line.completion_shell == "bash" ? BashCompletion(line.Doc()) : ZshCompletion(line.Doc()));
    return 0;
  }
  if (line.manpages->parsed()) return WriteManPages(line.Doc(), line.manpages_folder);
  if (info.app->parsed()) {
    // Called for its "Using config file" message alone; PrintInfo reads no setting.
    LoadConfigFile(config_file, dir);
    PrintInfo();
    return 0;
  }
  // serve is the remaining case: it covers the word "serve" as well as a command line without a
  // command.
  Command* selected = run.app->parsed() ? &run : start.app->parsed() ? &start : &serve;
  ConfigValues file = LoadConfigFile(config_file, dir);
  // Only the chosen command's flags go in, so a key that two commands share, such as "params",
  // carries the text typed for this one.
  Settings settings(selected->Flags(), std::move(file), Settings::ProcessEnvironment(), SettingDefaults());
  if (selected == &run) return RunAction(settings, dir);
  if (selected == &start) {
    // start declares no certificate flag. An empty "cert" setting falls back to the same
    // certs/server.crt that serve has as its default, so both sides agree on one machine without
    // further settings.
    return StartCommand({.script_id = settings.String("scriptid"),
                         .api_key = settings.String("apikey"),
                         .host = settings.String("host"),
                         .params = settings.String("params"),
                         .service_certificate = settings.String("cert").empty()
                                                    ? (dir.root / "certs" / "server.crt").string()
                                                    : settings.String("cert"),
                         .insecure = settings.Bool("insecure")});
  }
  return ServeAction(settings, dir);
}

}  // namespace ombrix::cli

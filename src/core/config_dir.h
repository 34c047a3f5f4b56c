// The configuration directory: the one folder that holds all persistent state.
//
// On Linux it is the first folder of XDG_CONFIG_DIRS (default /etc/xdg) followed by
// Quendrall/OMBRIXv1. The former product kept the same content in
// Quendrall/SKORRELv1 beside it; MigrateFormerConfigDir moves that folder into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

// The system-wide configuration folder: the first entry of XDG_CONFIG_DIRS.
std::filesystem::path SystemConfigRoot();

struct ConfigDir {
  std::filesystem::path root;

  std::filesystem::path JobLogs() const { return root / "logs" / "jobs"; }
  std::filesystem::path ProgramLogFile() const { return root / "logs" / "ombrix" / "log.json"; }
  std::filesystem::path WebLogFile() const { return root / "logs" / "web_rest" / "log.json"; }
  std::filesystem::path Modules() const { return root / "modules"; }
  // Folders searched by `require` for bare module names, in order.
  std::vector<std::string> ModuleSearchFolders() const { return {".", Modules().string()}; }
};

// The system counts as initialised when cfg/init exists and is not a folder.
bool IsInit(const ConfigDir& dir);

// Settled once at process start from the environment.
ConfigDir LocateConfigDir();

// Moves Quendrall/SKORRELv1 to Quendrall/OMBRIXv1 when the former folder exists.
// Returns the error text when the move failed (the new folder is never replaced).
std::optional<std::string> MigrateFormerConfigDir();

}  // namespace ombrix

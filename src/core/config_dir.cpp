#include "core/config_dir.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ombrix {
namespace fs = std::filesystem;

fs::path SystemConfigRoot() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : "";
  return first.empty() ? fs::path("/etc/xdg") : fs::path(first);
}

bool IsInit(const ConfigDir& dir) {
  std::error_code ec;
  auto status = fs::status(dir.root / "cfg" / "init", ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

ConfigDir LocateConfigDir() { return ConfigDir{SystemConfigRoot() / "Quendrall" / "OMBRIXv1"}; }

std::optional<std::string> MigrateFormerConfigDir() {
  fs::path vendor = SystemConfigRoot() / "Quendrall";
  fs::path former = vendor / "SKORRELv1";
  fs::path current = vendor / "OMBRIXv1";
  std::error_code ec;
  if (!fs::is_directory(former, ec)) return std::nullopt;
  // RENAME_NOREPLACE: an existing new folder, even an empty one, is never replaced.
  if (renameat2(AT_FDCWD, former.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) == 0)
    return std::nullopt;
  return "rename " + former.string() + " " + current.string() + ": " + std::strerror(errno);
}

}  // namespace ombrix

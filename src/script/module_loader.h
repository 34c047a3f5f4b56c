// The CommonJS module loader of job interpreters (`require`).
//
// Resolution: a built-in ("util", "console"); a name starting with "./", "../" or "/"
// (or "." and "..") against the calling module's folder; any other name in the search
// folders in order, then in node_modules folders from the calling module's folder up
// to the root. In each place: the file, NAME.js, NAME.json, then the folder's
// package.json "main" (as a file, then as a folder with an index), index.js, index.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "script/engine_headers.h"

namespace ombrix::script {

// "builtin:NAME" for a built-in module, else the resolved file path. Throws
// std::invalid_argument with "Illegal module name" or "Invalid module".
std::string ResolveModule(const std::string& from_dir, const std::string& name,
                          const std::vector<std::string>& search_folders);

// Defines the global `require` (for the main script, whose folder is the working
// directory) with `util` and `console` as built-ins.
bool InstallModuleLoader(JSContext* cx, JS::HandleObject global, JS::HandleObject builtins,
                         const std::vector<std::string>& search_folders);

}  // namespace ombrix::script

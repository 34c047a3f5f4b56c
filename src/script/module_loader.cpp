/*
 * Gives scripts a `require` function. ResolveModule turns a name into a built-in tag or a file
 * path by probing the file system through Load, AsFile and AsFolder. InstallModuleLoader wraps
 * resolving, reading and compiling as native functions and hands them to the embedded require.js,
 * which returns the maker of `require` functions. Lookup errors travel as std::invalid_argument on
 * the C++ side and become script errors at the native boundary.
 */
#include "script/module_loader.h"

#include <fstream>
#include <stdexcept>

#include "core/json.h"
#include "script/binding.h"
#include "script/global_functions.h"
#include "script/require_js.h"

namespace ombrix::script {
namespace fs = std::filesystem;
namespace {

// The error_code overload makes an unreadable or missing path simply count as no file instead of
// throwing.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The extension is appended, not replaced: "lib.v2" is tried as lib.v2, lib.v2.js and lib.v2.json.
// The exact name wins.
std::optional<fs::path> AsFile(const fs::path& p) {
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path candidate = p.string() + ext;
    if (IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// With follow_main false, package.json is ignored. The nested call uses this, so a "main" that
// names its own folder cannot recurse forever.
std::optional<fs::path> AsFolder(const fs::path& p, bool follow_main = true) {
  if (!IsDir(p)) return std::nullopt;
  if (follow_main && IsFile(p / "package.json")) {
    std::ifstream in(p / "package.json");
    // Parsing without exceptions: broken JSON gives a value that is not an object, and the search
    // goes on with the index files, as it does when "main" leads nowhere.
    Json pkg = Json::parse(in, nullptr, false);
    if (pkg.is_object() && pkg.contains("main") && pkg["main"].is_string()) {
      fs::path main = p / pkg["main"].get<std::string>();
      if (auto file = AsFile(main)) return file;
      if (auto index = AsFolder(main, false)) return index;
    }
  }
  for (const char* index : {"index.js", "index.json"}) {
    if (IsFile(p / index)) return p / index;
  }
  return std::nullopt;
}

// A file beats a folder of the same name: for "x", x.js is taken before x/index.js.
std::optional<fs::path> Load(const fs::path& p) {
  if (auto file = AsFile(p)) return file;
  return AsFolder(p);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("Invalid module");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns false so that a native function can report and leave in one statement; false with a
// pending error is how the engine learns of a failure.
bool Throw(JSContext* cx, const char* text) {
  JS_ReportErrorUTF8(cx, "%s", text);
  return false;
}

}  // namespace

std::string ResolveModule(const std::string& from_dir, const std::string& name,
                          const std::vector<std::string>& search_folders) {
  if (name.empty()) throw std::invalid_argument("Illegal module name");
  std::string cleaned = CleanPath(name);
  // Checked before any folder, so a module called util in a search folder does not replace the
  // built-in.
  if (cleaned == "util" || cleaned == "console") return "builtin:" + cleaned;
  bool relative = name == "." || name == ".." || name.starts_with("./") || name.starts_with("../");
  std::optional<fs::path> found;
  if (name.starts_with("/")) {
    found = Load(cleaned);
  } else if (relative) {
    found = Load(fs::path(from_dir) / cleaned);
  } else {
    for (const std::string& folder : search_folders) {
      if ((found = Load(fs::path(folder) / cleaned))) break;
    }
    std::error_code ec;
    fs::path dir = fs::absolute(from_dir, ec);
    // From /srv/app/lib this tries node_modules in /srv/app/lib, /srv/app, /srv and then /. It is
    // skipped when a search folder already had the module.
    while (!found && !dir.empty()) {
      // A folder that is itself node_modules is passed over, so node_modules/node_modules is not
      // searched.
      if (dir.filename() != "node_modules") found = Load(dir / "node_modules" / cleaned);
      // The root is its own parent; without this stop a failed search would never end.
      if (dir == dir.root_path()) break;
      dir = dir.parent_path();
    }
  }
  if (!found) throw std::invalid_argument("Invalid module");
  std::error_code ec;
  return CleanPath(fs::absolute(*found, ec).string());
}

bool InstallModuleLoader(JSContext* cx, JS::HandleObject global, JS::HandleObject builtins,
                         const std::vector<std::string>& search_folders) {
  // The folder list is captured by value, because the function is called long after this one has
  // returned.
  JS::RootedObject resolve(
      cx, detail::NewNativeFunction(cx, "resolve", 2, [search_folders](JSContext* c, JS::CallArgs& args) {
        std::string from, name;
        if (!detail::ToText(c, args.get(0), from) || !detail::ToText(c, args.get(1), name)) return false;
        try {
          return detail::NewString(c, ResolveModule(from, name, search_folders), args.rval());
        } catch (const std::invalid_argument& e) {
          return Throw(c, e.what());
        }
      }));
  JS::RootedObject read(cx,
                        detail::NewNativeFunction(cx, "readText", 1, [](JSContext* c, JS::CallArgs& args) {
                          std::string path;
                          if (!detail::ToText(c, args.get(0), path)) return false;
                          try {
                            return detail::NewString(c, ReadText(path), args.rval());
                          } catch (const std::invalid_argument& e) {
                            return Throw(c, e.what());
                          }
                        }));
  JS::RootedObject compile(
      cx, detail::NewNativeFunction(cx, "compile", 2, [](JSContext* c, JS::CallArgs& args) {
        std::string path, source;
        if (!detail::ToText(c, args.get(0), path) || !detail::ToText(c, args.get(1), source)) return false;
        static const char* const kArgs[] = {"exports", "require", "module", "__filename", "__dirname"};
        JS::CompileOptions opts(c);
        // The engine counts the generated function header as a line of its own.
        opts.setFileAndLine(path.c_str(), 0);
        JS::SourceText<mozilla::Utf8Unit> src;
        // Borrowed means the engine does not copy or free the text; source stays alive until the
        // compile below is done.
        if (!src.init(c, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
        JS::RootedObjectVector env(c);
        JSFunction* fn = JS::CompileFunction(c, env, opts, nullptr, 5, kArgs, src);
        if (!fn) return false;
        args.rval().setObject(*JS_GetFunctionObject(fn));
        return true;
      }));
  if (!resolve || !read || !compile) return false;

  JS::CompileOptions opts(cx);
  opts.setFileAndLine("require.js", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  JS::RootedValue factory(cx), make_require(cx), require(cx);
  // Evaluating require.js yields a factory function, not `require` itself.
  if (!src.init(cx, kRequireJs.data(), kRequireJs.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, opts, src, &factory)) {
    return false;
  }
  JS::RootedValueArray<4> argv(cx);
  argv[0].setObject(*resolve);
  argv[1].setObject(*read);
  argv[2].setObject(*compile);
  argv[3].setObject(*builtins);
  // Two calls follow: the factory takes the four helpers and returns make_require, which takes a
  // folder and returns the `require` for it. The main script's folder is ".".
  JS::RootedValueArray<1> cwd(cx);
  return JS_CallFunctionValue(cx, nullptr, factory, JS::HandleValueArray(argv), &make_require) &&
         detail::NewString(cx, ".", cwd[0]) &&
         JS_CallFunctionValue(cx, nullptr, make_require, JS::HandleValueArray(cwd), &require) &&
         JS_DefineProperty(cx, global, "require", require, 0);
}

}  // namespace ombrix::script

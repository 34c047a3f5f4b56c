/*
 * Publishes the script layer's constants and global functions through a Binder. Params and SortDir
 * are raw natives that check for undefined and null arguments themselves; the other functions are
 * bound as ordinary C++ callables. SortDir first reads the elements and their keys, then has
 * SortIndexes compute the order, and only then writes to the array. A native that returns false
 * signals failure to the engine, so a failed conversion ends the call early.
 */
#include "script/globals.h"

#include "core/ids.h"
#include "script/binding.h"
#include "script/global_functions.h"

namespace ombrix::script {
namespace {

// Params(name): undefined and null come back unchanged; an empty name gives undefined.
bool ParamsNative(JSContext* cx, JS::CallArgs& args) {
  if (args.get(0).isNullOrUndefined()) {
    args.rval().set(args.get(0));
    return true;
  }
  std::string name;
  if (!detail::ToText(cx, args.get(0), name)) return false;
  if (name.empty()) {
    args.rval().setUndefined();
    return true;
  }
  return Convert<std::optional<std::string>>::To(cx, GetParam(*detail::State(cx).job, name), args.rval());
}

// Fills the key of one listing entry. An entry that is not an object keeps the default key, an
// empty name with zero size and time, and still takes part in the sort. False means that a
// property read or a conversion failed.
bool ReadSortKey(JSContext* cx, JS::HandleValue item, SortKey& key) {
  if (!item.isObject()) return true;
  JS::RootedObject obj(cx, &item.toObject());
  JS::RootedValue v(cx);
  std::string name;
  if (!JS_GetProperty(cx, obj, "Name", &v) || !Convert<std::string>::From(cx, v, name) ||
      !JS_GetProperty(cx, obj, "Size", &v) || !Convert<std::int64_t>::From(cx, v, key.size) ||
      !JS_GetProperty(cx, obj, "TimeStamp", &v) || !Convert<std::int64_t>::From(cx, v, key.time)) {
    return false;
  }
  // The cast matters because std::tolower is undefined for negative values other than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key.name = std::move(name);
  return true;
}

// SortDir(list, by, order): reorders a listing array in place.
bool SortDirNative(JSContext* cx, JS::CallArgs& args) {
  if (args.get(0).isNullOrUndefined()) {
    args.rval().set(args.get(0));
    return true;
  }
  // Set before the checks, so a non-array argument or an unknown `by` also returns true to the
  // script, with the list left as it was.
  args.rval().setBoolean(true);
  bool is_array = false;
  if (!args.get(0).isObject() || !JS::IsArrayObject(cx, args.get(0), &is_array) || !is_array) return true;
  std::string by;
  std::int64_t order = 1;
  if (!detail::ToText(cx, args.get(1), by) ||
      (args.length() >= 3 && !Convert<std::int64_t>::From(cx, args[2], order))) {
    return false;
  }
  JS::RootedObject list(cx, &args[0].toObject());
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, list, &length)) return false;
  // Keeps the values rooted against garbage collection and apart from the list, since the writes
  // below overwrite elements that later positions still need.
  JS::RootedValueVector items(cx);
  std::vector<SortKey> keys(length);
  JS::RootedValue item(cx);
  for (uint32_t i = 0; i < length; ++i) {
    if (!JS_GetElement(cx, list, i, &item) || !items.append(item) || !ReadSortKey(cx, item, keys[i]))
      return false;
  }
  std::vector<std::size_t> indexes;
  if (!SortIndexes(keys, by, order, indexes)) return true;
  for (uint32_t i = 0; i < length; ++i) {
    if (!JS_SetElement(cx, list, i, items[indexes[i]])) return false;
  }
  return true;
}

}  // namespace

// Values repeat across groups, so a constant has meaning only for its own kind of argument. The
// sort pair must agree with SortIndexes, where zero is descending and other numbers are ascending.
void InstallGlobals(Binder& bind) {
  // Overwrite policies, FTPS TLS modes, FTP transfer modes, listing filters, sort orders.
  const std::pair<const char*, int> constants[] = {
      {"NeverOverwrite", 0},
      {"AlwaysOverwrite", 1},
      {"OverwriteIfDiffSize", 2},
      {"OverwriteIfNewer", 3},
      {"TLSNone", 0},
      {"TLSExplicit", 1},
      {"TLSImplicit", 2},
      {"ModeBinary", 0},
      {"ModeASCII", 1},
      {"All", 0},
      {"FilesOnly", 1},
      {"DirsOnly", 2},
      {"SortDescending", 0},
      {"SortAscending", 1},
  };
  for (auto [name, value] : constants) bind.Value(name, value, true);

  bind.Raw("Params", 1, ParamsNative)
      .Function("HaltSignalReceived",
                [](JobContext& job) { return job.Process().HaltRequested(job.BoundJobID()); })
      .Function("Log", &Log)
      .Raw("SortDir", 3, SortDirNative)
      .Function("Sleep", &Sleep)
      .Function("GetSecret", &GetSecret)
      .Function("ExtractPath", &ExtractPath)
      .Function("ExtractName", &ExtractName)
      .Function("ExtractExt", &ExtractExt)
      .Function("NumToStrPad", &NumToStrPad)
      .Function("ShortUID", &ShortUID)
      .Function("LongUID", &LongUID)
      .Function("UUIDv4", &UUIDv4);
}

}  // namespace ombrix::script

// What the script sides of FsWatcher and RemoteWatcher share. A watcher is a native
// object whose settings (DelayBySeconds, the Notify flags, the two filters) are ordinary
// data properties: scripts set, replace or push into them freely, and the methods read
// them when they need them. Only binding registration files include this header.
//
// Thread-safety: the interpreter's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "script/binding.h"

namespace ombrix::library {

// The truthiness of the property `name`.
bool ReadFlag(JSContext* cx, JS::HandleObject self, const char* name, bool& out);

// The property `name` as patterns: only an array of strings counts; anything else
// gives no patterns.
bool ReadPatterns(JSContext* cx, JS::HandleObject self, const char* name, std::vector<std::string>& out);

// DelayBySeconds by integer conversion.
bool ReadDelay(JSContext* cx, JS::HandleObject self, std::int64_t& out);

// Defines DelayBySeconds (0), each of `flags` (true), and empty InclusionFilter and
// ExclusionFilter arrays on a new watcher object.
bool DefineWatcherProperties(JSContext* cx, JS::HandleObject self, const std::vector<const char*>& flags);

using WatcherMethod = bool (*)(JSContext*, JS::CallArgs&);

// Registers a watcher class: a prototype with `methods` for boxed objects of `type`, and
// the global constructor `name`.
void InstallWatcherClass(script::Binder& bind, std::type_index type, const char* name,
                         const std::vector<std::pair<const char*, WatcherMethod>>& methods,
                         WatcherMethod construct);

// The native object `T` of the method's `this`, and `this` as an object in `self`.
template <class T>
T* WatcherSelf(JSContext* cx, JS::CallArgs& args, JS::MutableHandleObject self, const char* what) {
  auto* watcher = static_cast<T*>(script::detail::Unbox(cx, args.thisv(), typeid(T), what));
  if (watcher) self.set(&args.thisv().toObject());
  return watcher;
}

}  // namespace ombrix::library

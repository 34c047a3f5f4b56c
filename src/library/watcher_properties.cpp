/*
 * Reads watcher settings from a script object's properties and sets up those properties and the
 * class's prototype. The defaults are written onto each new object, and the readers fetch the
 * current values again at each call, so script changes take effect at the next read. The bool
 * results follow the SpiderMonkey convention: false means that the engine call failed, not that a
 * setting is absent or odd.
 */
#include "library/watcher_properties.h"

#include <stdexcept>

namespace ombrix::library {

namespace detail = script::detail;

bool ReadFlag(JSContext* cx, JS::HandleObject self, const char* name, bool& out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, self, name, &v)) return false;
  // A deleted property reads as undefined and so counts as false.
  out = JS::ToBoolean(v);
  return true;
}

bool ReadPatterns(JSContext* cx, JS::HandleObject self, const char* name, std::vector<std::string>& out) {
  out.clear();
  JS::RootedValue v(cx);
  bool is_array = false;
  if (!JS_GetProperty(cx, self, name, &v)) return false;
  if (!v.isObject()) return true;
  if (!JS::IsArrayObject(cx, v, &is_array)) return false;
  if (!is_array) return true;
  JS::RootedObject array(cx, &v.toObject());
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, array, &length)) return false;
  JS::RootedValue item(cx);
  // Collected apart from `out`, so one non-string discards the whole list: ["*.txt", 5] gives no
  // patterns.
  std::vector<std::string> patterns;
  for (uint32_t i = 0; i < length; ++i) {
    if (!JS_GetElement(cx, array, i, &item)) return false;
    if (!item.isString()) return true;
    JS::RootedString text(cx, item.toString());
    patterns.push_back(detail::ToUtf8(cx, text));
  }
  out = std::move(patterns);
  return true;
}

bool ReadDelay(JSContext* cx, JS::HandleObject self, std::int64_t& out) {
  JS::RootedValue v(cx);
  return JS_GetProperty(cx, self, "DelayBySeconds", &v) && script::Convert<std::int64_t>::From(cx, v, out);
}

bool DefineWatcherProperties(JSContext* cx, JS::HandleObject self, const std::vector<const char*>& flags) {
  JS::RootedValue zero(cx, JS::Int32Value(0)), yes(cx, JS::TrueValue()), v(cx);
  bool ok = JS_DefineProperty(cx, self, "DelayBySeconds", zero, JSPROP_ENUMERATE);
  // `ok &&` stops further engine calls after the first failure, leaving its exception pending.
  for (const char* flag : flags) ok = ok && JS_DefineProperty(cx, self, flag, yes, JSPROP_ENUMERATE);
  for (const char* filter : {"InclusionFilter", "ExclusionFilter"}) {
    // Each filter of each watcher gets its own array; a push into one must not show up in another.
    JSObject* array = ok ? JS::NewArrayObject(cx, 0) : nullptr;
    ok = array != nullptr;
    // Stored in the rooted `v` at once, as the next call may collect garbage.
    if (ok) v.setObject(*array);
    ok = ok && JS_DefineProperty(cx, self, filter, v, JSPROP_ENUMERATE);
  }
  return ok;
}

void InstallWatcherClass(script::Binder& bind, std::type_index type, const char* name,
                         const std::vector<std::pair<const char*, WatcherMethod>>& methods,
                         WatcherMethod construct) {
  JSContext* cx = bind.context();
  JS::RootedObject proto(cx, JS_NewPlainObject(cx));
  bool ok = proto != nullptr;
  for (const auto& [method, fn] : methods) {
    JS::RootedObject f(cx, ok ? detail::NewNativeFunction(cx, method, 0, fn) : nullptr);
    ok = f && JS_DefineProperty(cx, proto, method, f, 0);
  }
  // Thrown before anything is registered, so no constructor exists without its full prototype.
  if (!ok) throw std::runtime_error(std::string("cannot install ") + name);
  detail::AddPrototype(cx, type, proto);
  bind.Raw(name, 0, construct, JSFUN_CONSTRUCTOR);
}

}  // namespace ombrix::library

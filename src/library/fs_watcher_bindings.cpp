#include <stdexcept>
#include <tuple>

#include "library/fs_watcher.h"
#include "library/library.h"
#include "script/binding.h"

template <>
struct ombrix::script::Record<ombrix::library::Notification> {
  static constexpr auto fields = std::tuple{Field("TimeStamp", &library::Notification::TimeStamp),
                                            Field("Event", &library::Notification::Event),
                                            Field("Object", &library::Notification::Object)};
};

namespace ombrix::library {
namespace {

namespace detail = script::detail;

// The watcher is a native object whose settings are ordinary data properties: scripts
// set, replace or push into them freely, and the methods read them when they need them.
bool ReadFlag(JSContext* cx, JS::HandleObject self, const char* name, bool& out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, self, name, &v)) return false;
  out = JS::ToBoolean(v);
  return true;
}

// A filter counts only when it is an array of strings; anything else means no patterns.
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

FsWatcher* Self(JSContext* cx, JS::CallArgs& args, JS::MutableHandleObject self) {
  auto* watcher = static_cast<FsWatcher*>(detail::Unbox(cx, args.thisv(), typeid(FsWatcher), "FsWatcher"));
  if (watcher) self.set(&args.thisv().toObject());
  return watcher;
}

bool WatchDirNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  FsWatcher* watcher = Self(cx, args, &self);
  std::string path;
  if (!watcher || !script::Convert<std::string>::From(cx, args.get(0), path)) return false;
  FsWatcher::Added added = watcher->WatchDir(path, JS::ToBoolean(args.get(1)));
  if (added == FsWatcher::Added::Missing) {
    throw script::EndScript("runtime error: (FsWatcher.WatchDir) cannot watch non-existent path [" + path +
                            "]");
  }
  args.rval().setBoolean(added == FsWatcher::Added::Yes);
  return true;
}

bool StartNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  FsWatcher* watcher = Self(cx, args, &self);
  WatchSettings settings;
  if (!watcher || !ReadFlag(cx, self, "NotifyCreate", settings.NotifyCreate) ||
      !ReadFlag(cx, self, "NotifyWrite", settings.NotifyWrite) ||
      !ReadFlag(cx, self, "NotifyRemove", settings.NotifyRemove) ||
      !ReadFlag(cx, self, "NotifyRename", settings.NotifyRename) ||
      !ReadFlag(cx, self, "NotifyChmod", settings.NotifyChmod) ||
      !ReadPatterns(cx, self, "InclusionFilter", settings.InclusionFilter) ||
      !ReadPatterns(cx, self, "ExclusionFilter", settings.ExclusionFilter)) {
    return false;
  }
  watcher->Start(settings);
  args.rval().setBoolean(true);
  return true;
}

bool EventsNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  FsWatcher* watcher = Self(cx, args, &self);
  JS::RootedValue delay_value(cx);
  std::int64_t delay = 0;
  if (!watcher || !JS_GetProperty(cx, self, "DelayBySeconds", &delay_value) ||
      !script::Convert<std::int64_t>::From(cx, delay_value, delay)) {
    return false;
  }
  return script::Convert<std::vector<Notification>>::To(cx, watcher->Events(*detail::State(cx).job, delay),
                                                        args.rval());
}

bool ConstructNative(JSContext* cx, JS::CallArgs& args) {
  std::unique_ptr<FsWatcher> watcher = FsWatcher::Open(*detail::State(cx).job);
  if (!watcher) {  // the debug record says why
    args.rval().setNull();
    return true;
  }
  JS::RootedObject proto(cx, detail::FindPrototype(cx, typeid(FsWatcher)));
  JS::RootedValue none(cx);
  JS::RootedObject self(
      cx, proto ? detail::NewBoxedObject(
                      cx, proto, std::make_unique<detail::OwnedBox<FsWatcher>>(std::move(watcher)), none)
                : nullptr);
  if (!self) return false;
  JS::RootedValue zero(cx, JS::Int32Value(0)), yes(cx, JS::TrueValue()), v(cx);
  bool ok = JS_DefineProperty(cx, self, "DelayBySeconds", zero, JSPROP_ENUMERATE);
  for (const char* flag : {"NotifyCreate", "NotifyWrite", "NotifyRemove", "NotifyRename", "NotifyChmod"}) {
    ok = ok && JS_DefineProperty(cx, self, flag, yes, JSPROP_ENUMERATE);
  }
  for (const char* filter : {"InclusionFilter", "ExclusionFilter"}) {
    JSObject* array = ok ? JS::NewArrayObject(cx, 0) : nullptr;
    ok = array != nullptr;
    if (ok) v.setObject(*array);
    ok = ok && JS_DefineProperty(cx, self, filter, v, JSPROP_ENUMERATE);
  }
  if (!ok) return false;
  args.rval().setObject(*self);
  return true;
}

}  // namespace

void InstallFsWatcher(script::Binder& bind) {
  JSContext* cx = bind.context();
  JS::RootedObject proto(cx, JS_NewPlainObject(cx));
  bool ok = proto != nullptr;
  const std::pair<const char*, bool (*)(JSContext*, JS::CallArgs&)> methods[] = {
      {"WatchDir", &WatchDirNative}, {"Start", &StartNative}, {"Events", &EventsNative}};
  for (const auto& [name, fn] : methods) {
    JS::RootedObject f(cx, ok ? detail::NewNativeFunction(cx, name, 0, fn) : nullptr);
    ok = f && JS_DefineProperty(cx, proto, name, f, 0);
  }
  if (!ok) throw std::runtime_error("cannot install FsWatcher");
  detail::AddPrototype(cx, typeid(FsWatcher), proto);
  bind.Raw("FsWatcher", 0, ConstructNative, JSFUN_CONSTRUCTOR);
}

}  // namespace ombrix::library

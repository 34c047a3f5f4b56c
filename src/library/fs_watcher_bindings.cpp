/*
 * Exposes FsWatcher to scripts. Construction opens a watcher and hands it to a box owned by the
 * new script object, whose plain properties hold the settings. Start and Events read those
 * properties afresh at each call, so a changed flag or filter reaches only readers started
 * afterwards, while the delay is read by each Events. A native that returns false leaves the call
 * failed; a folder that does not exist ends the script instead.
 */
#include "library/fs_watcher.h"
#include "library/library.h"
#include "library/notification_record.h"
#include "library/watcher_properties.h"
#include "script/binding.h"

namespace ombrix::library {
namespace {

namespace detail = script::detail;

FsWatcher* Self(JSContext* cx, JS::CallArgs& args, JS::MutableHandleObject self) {
  return WatcherSelf<FsWatcher>(cx, args, self, "FsWatcher");
}

bool WatchDirNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  FsWatcher* watcher = Self(cx, args, &self);
  std::string path;
  if (!watcher || !script::Convert<std::string>::From(cx, args.get(0), path)) return false;
  // A missing second argument is undefined, which converts to false: only the folder itself is
  // watched.
  FsWatcher::Added added = watcher->WatchDir(path, JS::ToBoolean(args.get(1)));
  // Missing throws, but Failed comes back to the script as a plain false, so it can carry on.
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
  // The null test comes first, so no property is read from an object that is no watcher, and the
  // first read that fails skips the rest.
  if (!watcher || !ReadFlag(cx, self, "NotifyCreate", settings.NotifyCreate) ||
      !ReadFlag(cx, self, "NotifyWrite", settings.NotifyWrite) ||
      !ReadFlag(cx, self, "NotifyRemove", settings.NotifyRemove) ||
      !ReadFlag(cx, self, "NotifyRename", settings.NotifyRename) ||
      !ReadFlag(cx, self, "NotifyChmod", settings.NotifyChmod) ||
      !ReadPatterns(cx, self, "InclusionFilter", settings.InclusionFilter) ||
      !ReadPatterns(cx, self, "ExclusionFilter", settings.ExclusionFilter)) {
    return false;
  }
  // Each call adds a reader; earlier ones keep running with the settings they were given.
  watcher->Start(settings);
  args.rval().setBoolean(true);
  return true;
}

bool EventsNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  FsWatcher* watcher = Self(cx, args, &self);
  std::int64_t delay = 0;
  if (!watcher || !ReadDelay(cx, self, delay)) return false;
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
  // Without a prototype no box is made, and `watcher` still owns the instance and closes it on
  // return.
  JS::RootedObject self(
      cx, proto ? detail::NewBoxedObject(
                      cx, proto, std::make_unique<detail::OwnedBox<FsWatcher>>(std::move(watcher)), none)
                : nullptr);
  if (!self ||
      !DefineWatcherProperties(
          cx, self, {"NotifyCreate", "NotifyWrite", "NotifyRemove", "NotifyRename", "NotifyChmod"})) {
    return false;
  }
  args.rval().setObject(*self);
  return true;
}

}  // namespace

void InstallFsWatcher(script::Binder& bind) {
  InstallWatcherClass(bind, typeid(FsWatcher), "FsWatcher",
                      {{"WatchDir", &WatchDirNative}, {"Start", &StartNative}, {"Events", &EventsNative}},
                      &ConstructNative);
}

}  // namespace ombrix::library

/*
 * Exposes the watcher to scripts as a class, and the listing comparison as a plain function. Each
 * method first resolves the C++ watcher behind its script object; Start and Events then read the
 * settings from that object's properties, so a changed property takes effect at the next call. The
 * watcher holds its client by reference only, which is why the constructor ties the client's
 * script value to the new object. The natives follow SpiderMonkey's convention that returning
 * false means the call failed.
 */
#include "core/time_text.h"
#include "library/dir_diff.h"
#include "library/library.h"
#include "library/local_files_record.h"
#include "library/notification_record.h"
#include "library/remote_watcher.h"
#include "library/watcher_properties.h"
#include "script/binding.h"

namespace ombrix::library {
namespace {

namespace detail = script::detail;

// The callers test the result for null before they use `self` or convert any argument.
RemoteWatcher* Self(JSContext* cx, JS::CallArgs& args, JS::MutableHandleObject self) {
  return WatcherSelf<RemoteWatcher>(cx, args, self, "RemoteWatcher");
}

// The settings as the script's properties hold them now.
bool ReadSettings(JSContext* cx, JS::HandleObject self, RemoteWatchSettings& settings) {
  // The chain stops at the first property that cannot be read, leaving `settings` partly filled;
  // callers must then discard it.
  return ReadDelay(cx, self, settings.DelayBySeconds) &&
         ReadFlag(cx, self, "NotifyCreate", settings.NotifyCreate) &&
         ReadFlag(cx, self, "NotifyRemove", settings.NotifyRemove) &&
         ReadFlag(cx, self, "NotifyModify", settings.NotifyModify) &&
         ReadPatterns(cx, self, "InclusionFilter", settings.InclusionFilter) &&
         ReadPatterns(cx, self, "ExclusionFilter", settings.ExclusionFilter);
}

bool WatchDirNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  RemoteWatcher* watcher = Self(cx, args, &self);
  std::string path;
  if (!watcher || !script::Convert<std::string>::From(cx, args.get(0), path)) return false;
  // A missing second argument is undefined and converts to false, so repeating WatchDir with the
  // path alone turns recursion off for that folder.
  watcher->WatchDir(path, JS::ToBoolean(args.get(1)));
  args.rval().setBoolean(true);
  return true;
}

bool StartNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  RemoteWatcher* watcher = Self(cx, args, &self);
  RemoteWatchSettings settings;
  if (!watcher || !ReadSettings(cx, self, settings)) return false;
  watcher->Start(*detail::State(cx).job, settings);
  args.rval().setBoolean(true);
  return true;
}

bool EventsNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject self(cx);
  RemoteWatcher* watcher = Self(cx, args, &self);
  RemoteWatchSettings settings;
  // All settings are read before Events runs, so a property that fails to read leaves the stored
  // listing and the waiting changes as they were.
  if (!watcher || !ReadSettings(cx, self, settings)) return false;
  return script::Convert<std::vector<Notification>>::To(cx, watcher->Events(*detail::State(cx).job, settings),
                                                        args.rval());
}

// RemoteWatcher(client): the watcher lists through `client`, which it keeps alive. Any
// other argument gives null, with the reason in LastError.
bool ConstructNative(JSContext* cx, JS::CallArgs& args) {
  JS::RootedValue client_value(cx, args.get(0));
  // The type asked for and the type cast to must stay the same.
  auto* client = static_cast<FileLister*>(detail::TryUnbox(cx, client_value, typeid(FileLister)));
  if (!client) {
    detail::State(cx).job->SetLastError(
        "RemoteWatcher: the argument is not a remote file client (SftpClient, FtpsClient, S3Client, "
        "AzureClient, "
        "GCSClient)");
    // Null with a true return is an ordinary result, not an exception, so the script goes on and
    // has to test what it got.
    args.rval().setNull();
    return true;
  }
  JS::RootedObject proto(cx, detail::FindPrototype(cx, typeid(RemoteWatcher)));
  auto watcher = std::make_unique<RemoteWatcher>(*client);
  // Without a prototype no box is made: `self` stays null, the local pointer frees the watcher and
  // the call fails below.
  JS::RootedObject self(
      cx, proto ? detail::NewBoxedObject(
                      cx, proto, std::make_unique<detail::OwnedBox<RemoteWatcher>>(std::move(watcher)),
                      client_value)
                : nullptr);
  // These names must match the flags ReadSettings looks up.
  if (!self || !DefineWatcherProperties(cx, self, {"NotifyCreate", "NotifyRemove", "NotifyModify"}))
    return false;
  args.rval().setObject(*self);
  return true;
}

}  // namespace

void InstallRemoteWatcher(script::Binder& bind) {
  InstallWatcherClass(bind, typeid(RemoteWatcher), "RemoteWatcher",
                      {{"WatchDir", &WatchDirNative}, {"Start", &StartNative}, {"Events", &EventsNative}},
                      &ConstructNative);
  // Scripts pass two listings of their own; the time is taken at the call, and no watcher's state
  // is involved.
  bind.Function("ComputeDiffForNotif",
                [](const std::vector<DirList>& current, const std::vector<DirList>& previous) {
                  return ComputeDiffForNotif(current, previous, JSTimeNow());
                });
}

}  // namespace ombrix::library

/*
 * Installs the modules' script functions on one binder by calling their installers in turn; the
 * settings go to the notifications module alone.
 */
#include "library/library.h"

namespace ombrix::library {

// The empty braces give LibrarySettings its default member values.
void InstallLibrary(script::Binder& bind) { InstallLibraryWith(bind, {}); }

void InstallLibraryWith(script::Binder& bind, const LibrarySettings& settings) {
  InstallLocalFiles(bind);
  InstallProcesses(bind);
  InstallFsWatcher(bind);
  InstallRemoteWatcher(bind);
  InstallSqlCli(bind);
  InstallHttpCli(bind);
  InstallNotifications(bind, settings);
  InstallOpenPgp(bind);
  InstallImages(bind);
}

}  // namespace ombrix::library

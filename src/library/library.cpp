#include "library/library.h"

namespace ombrix::library {

void InstallLibrary(script::Binder& bind) {
  InstallLocalFiles(bind);
  InstallProcesses(bind);
  InstallFsWatcher(bind);
  InstallRemoteWatcher(bind);
  InstallSqlCli(bind);
  InstallHttpCli(bind);
}

}  // namespace ombrix::library

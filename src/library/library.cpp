#include "library/library.h"

namespace ombrix::library {

void InstallLibrary(script::Binder& bind) {
  InstallLocalFiles(bind);
  InstallProcesses(bind);
  InstallFsWatcher(bind);
  InstallSqlCli(bind);
  InstallHttpCli(bind);
  InstallOpenPgp(bind);
}

}  // namespace ombrix::library

// The script function library beyond the script layer's own globals: every module's
// registration, installed on each job's interpreter.
#pragma once

namespace ombrix::script {
class Binder;
}

namespace ombrix::library {

void InstallLibrary(script::Binder& bind);

// One registration per module (each in its module's *_bindings.cpp).
void InstallLocalFiles(script::Binder& bind);
void InstallProcesses(script::Binder& bind);
void InstallFsWatcher(script::Binder& bind);
void InstallSqlCli(script::Binder& bind);
void InstallHttpCli(script::Binder& bind);
void InstallOpenPgp(script::Binder& bind);

}  // namespace ombrix::library

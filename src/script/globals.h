// Installs the global functions of the script layer itself on a job's interpreter.
#pragma once

namespace ombrix::script {

class Binder;

void InstallGlobals(Binder& bind);

}  // namespace ombrix::script

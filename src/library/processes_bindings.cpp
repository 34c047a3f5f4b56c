#include "library/library.h"
#include "script/binding.h"

namespace ombrix::library {

void InstallProcesses(script::Binder&) {}

}  // namespace ombrix::library

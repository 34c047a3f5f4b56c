#include "library/library.h"
#include "script/binding.h"

namespace ombrix::library {

void InstallLocalFiles(script::Binder&) {}

}  // namespace ombrix::library

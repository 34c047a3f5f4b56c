#include "script/globals.h"

#include "core/ids.h"
#include "script/binding.h"
#include "script/global_functions.h"

namespace ombrix::script {

void InstallGlobals(Binder& bind) {
  bind.Function("ShortUID", &ShortUID)
      .Function("LongUID", &LongUID)
      .Function("UUIDv4", &UUIDv4)
      .Function("NumToStrPad", &NumToStrPad)
      .Function("ExtractPath", &ExtractPath)
      .Function("ExtractName", &ExtractName)
      .Function("ExtractExt", &ExtractExt)
      .Function("Log", &Log);
}

}  // namespace ombrix::script

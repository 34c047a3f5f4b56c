#include "library/library.h"
#include "library/processes.h"
#include "library/zip_archive.h"
#include "script/binding.h"

namespace ombrix::library {
namespace {

// Zip(source, archive) hands back an undefined or null argument itself, so it looks at
// the raw values before converting them.
bool ZipNative(JSContext* cx, JS::CallArgs& args) {
  for (unsigned i = 0; i < 2; ++i) {
    if (args.get(i).isNullOrUndefined()) {
      args.rval().set(args.get(i));
      return true;
    }
  }
  std::string source, archive;
  if (!script::Convert<std::string>::From(cx, args.get(0), source) ||
      !script::Convert<std::string>::From(cx, args.get(1), archive)) {
    return false;
  }
  args.rval().setBoolean(Zip(*script::detail::State(cx).job, source, archive));
  return true;
}

}  // namespace

void InstallProcesses(script::Binder& bind) {
  bind.Function("Run", &Run).Function("RunAsync", &RunAsync).Raw("Zip", 2, ZipNative);
}

}  // namespace ombrix::library

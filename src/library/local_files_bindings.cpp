/*
 * Hands the local file functions to the script binder. All but the two listing functions go
 * through the typed Function path; ListDir and ListDirR are bound raw, because their callback has
 * to look at the argument count itself before it calls the library and converts the result.
 */
#include "library/file_type.h"
#include "library/library.h"
#include "library/local_files.h"
#include "library/local_files_record.h"
#include "script/binding.h"

namespace ombrix::library {
namespace {

using ListingFn = std::vector<DirList> (*)(script::JobContext&, const std::string&, const std::string&);

// ListDir(folder) lists with the empty mask; only a second argument that is actually
// passed (even undefined) takes the string conversion.
script::NativeFn Listing(ListingFn list) {
  return [list](JSContext* cx, JS::CallArgs& args) {
    script::JobContext* job = script::detail::State(cx).job;
    std::string folder, mask;
    if (job == nullptr || !script::Convert<std::string>::From(cx, args.get(0), folder)) return false;
    // ListDir("/tmp") has length 1, so the mask stays empty and matches every name; with an
    // explicit undefined the length is 2 and the mask becomes whatever the conversion yields.
    if (args.length() >= 2 && !script::Convert<std::string>::From(cx, args[1], mask)) return false;
    return script::Convert<std::vector<DirList>>::To(cx, list(*job, folder, mask), args.rval());
  };
}

}  // namespace

void InstallLocalFiles(script::Binder& bind) {
  bind.Raw("ListDir", 2, Listing(&ListDir))
      .Raw("ListDirR", 2, Listing(&ListDirR))
      .Function("CopyFile", &CopyFile)
      .Function("MoveFile", &MoveFile)
      .Function("DelFile", &DelFile)
      .Function("MakeDir", &MakeDir)
      .Function("DelDir", &DelDir)
      .Function("DelTree", &DelTree)
      .Function("SecureErase", &SecureErase)
      .Function("Chown", &Chown)
      .Function("ReadTextFile", &ReadTextFile)
      .Function("WriteTextToFile", &WriteTextToFile)
      .Function("AppendTextToFile", &AppendTextToFile)
      .Function("FileExists", &FileExists)
      .Function("DirExists", &DirExists)
      .Function("FileType", &FileType);
}

}  // namespace ombrix::library

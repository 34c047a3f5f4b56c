// DirList as scripts see it: a plain object with the fields Name, Type, Size and
// TimeStamp. Kept apart from local_files.h because it needs the binding layer (and with
// it the engine headers); only binding registration files include it.
#pragma once

#include <tuple>

#include "library/local_files.h"
#include "script/binding.h"

template <>
struct ombrix::script::Record<ombrix::DirList> {
  static constexpr auto fields =
      std::tuple{Field("Name", &DirList::Name), Field("Type", &DirList::Type), Field("Size", &DirList::Size),
                 Field("TimeStamp", &DirList::TimeStamp)};
};

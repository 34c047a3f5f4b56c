// JSON values as script values: objects become plain objects (keys in their order),
// arrays arrays, and texts, numbers, booleans and null the same in scripts. For library
// results whose shape is data rather than a declared record (decoded EXIF tags, say).
//
// Thread-safety: like the binding layer, on the interpreter's thread.
#pragma once

#include "core/json.h"
#include "script/binding.h"

namespace ombrix::script {

template <>
struct Convert<OrderedJson> {
  static bool To(JSContext* cx, const OrderedJson& in, JS::MutableHandleValue out);
};

}  // namespace ombrix::script

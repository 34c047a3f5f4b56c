/*
 * Builds script values from JSON by walking the tree depth first, one call of To per value. A
 * false return means an engine call failed; it is passed straight up and leaves the caller's out
 * unset.
 */
#include "script/json_value.h"

#include <cstdint>

namespace ombrix::script {

bool Convert<OrderedJson>::To(JSContext* cx, const OrderedJson& in, JS::MutableHandleValue out) {
  switch (in.type()) {
    case OrderedJson::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      // Rooted because creating nested values can start a garbage collection; one slot serves all
      // members in turn.
      JS::RootedValue item(cx);
      for (const auto& [key, value] : in.items()) {
        if (!To(cx, value, &item) || !JS_DefineProperty(cx, obj, key.c_str(), item, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
    case OrderedJson::value_t::array: {
      JS::RootedObject array(cx, JS::NewArrayObject(cx, in.size()));
      if (!array) return false;
      JS::RootedValue item(cx);
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (!To(cx, in[i], &item) || !JS_SetElement(cx, array, static_cast<uint32_t>(i), item)) return false;
      }
      out.setObject(*array);
      return true;
    }
    case OrderedJson::value_t::string:
      return detail::NewString(cx, in.get_ref<const std::string&>(), out);
    case OrderedJson::value_t::boolean:
      out.setBoolean(in.get<bool>());
      return true;
    case OrderedJson::value_t::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 in size may lose their last digits:
      // 9007199254740993 arrives as 9007199254740992. The unsigned case behaves alike.
      out.setNumber(static_cast<double>(in.get<std::int64_t>()));
      return true;
    case OrderedJson::value_t::number_unsigned:
      out.setNumber(static_cast<double>(in.get<std::uint64_t>()));
      return true;
    case OrderedJson::value_t::number_float:
      out.setNumber(in.get<double>());
      return true;
    default:  // null, and binary values, which JSON text does not have
      out.setNull();
      return true;
  }
}

}  // namespace ombrix::script

/*
 * Serialises values with the library's dump and then escapes markup characters in the finished
 * text, which avoids walking the value tree.
 */
#include "core/json.h"

namespace ombrix {

namespace {

std::string EscapeMarkup(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  // These characters can only occur inside strings of the serialised text.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ToJsonText(const OrderedJson& value, int indent) {
  // The false argument keeps non-ASCII text as raw UTF-8, which the byte match in EscapeMarkup
  // relies on; `replace` prevents an exception on invalid UTF-8.
  return EscapeMarkup(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string ToJsonText(const Json& value, int indent) {
  return EscapeMarkup(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ombrix

// The one JSON library of the project (nlohmann), with the text form used by job log
// files, records and REST bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ombrix {

using Json = nlohmann::json;
// Objects whose key order is part of a format.
using OrderedJson = nlohmann::ordered_json;

// Serialises `value` with `indent` blanks per level (-1: compact). Invalid UTF-8 is
// replaced, and '<', '>', '&', U+2028 and U+2029 are escaped as \u003c, \u003e,
// \u0026, \u2028 and \u2029 so that the text is safe to embed in HTML.
std::string ToJsonText(const OrderedJson& value, int indent = -1);
// The same for a Json value (its object keys come out sorted).
std::string ToJsonText(const Json& value, int indent = -1);

}  // namespace ombrix

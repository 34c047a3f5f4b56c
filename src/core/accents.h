// Removing accents from text: letters with diacritics become their plain base letters
// ("é" → "e", "Å" → "A"), through Unicode canonical decomposition (NFD), dropping the
// non-spacing marks, and recomposition (NFC). Letters that have no decomposition ("ø",
// "ß", "ł") and every other character stay as they are.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// `utf8` is UTF-8 text; invalid sequences come back as U+FFFD.
std::string RemoveAccents(std::string_view utf8);

}  // namespace ombrix

// The quoted form of a text: between double quotes, with quotes, backslashes and invisible
// characters escaped. Lives in core because log lines use it as well as the hub.
#pragma once

#include <string>
#include <string_view>

namespace kestro::core {

// NUL, TAB, CR, LF as \0 \t \r \n; backslash and double quote escaped with a backslash;
// Grapheme_Extend characters and those of category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other
// than the ASCII space as \u{hex}; all else unchanged. Always quoted ("" for empty).
// Ill-formed UTF-8 is quoted as U+FFFD.
std::string quote_text(std::string_view text);

}  // namespace kestro::core

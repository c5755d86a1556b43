// Unicode helpers: UTF-8 decoding and encoding, the character properties the text
// rules need, full lower-casing and the terminal width of one character. Backed by ICU;
// no other file includes ICU headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::core {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the character at s[pos] and advances pos past it. Ill-formed input (bad lead
// byte, truncated sequence, overlong form, surrogate, value past U+10FFFF) gives U+FFFD
// and advances by the maximal ill-formed subpart, at least one byte. pos < s.size().
char32_t decode_utf8(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of c (a Unicode scalar value; anything else as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Whether to_valid_utf8 would return the text unchanged; no copy made.
bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values in a valid UTF-8 text.
std::size_t count_chars(std::string_view s);

// The thirty Unicode general categories.
enum class GeneralCategory : std::uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,
};

GeneralCategory general_category(char32_t c);
bool is_white_space(char32_t c);      // the White_Space property
bool is_grapheme_extend(char32_t c);  // the Grapheme_Extend property

// The text without White_Space characters at either end (a view into the argument).
// Ill-formed bytes count as text, not as white space.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing (one character may become several, e.g. U+0130).
// Ill-formed input is lower-cased as if it held U+FFFD there.
std::string to_lower(std::string_view s);

// Whether the ASCII bytes of to_lower(s) are those of s, lower-cased byte for byte, in
// the same runs between non-ASCII bytes: true unless s holds U+0130 or U+212A, the only
// characters beyond ASCII whose lower-case mapping contains ASCII. A search for ASCII in
// the lower-cased text can then skip ICU.
bool lowers_ascii_bytewise(std::string_view s);

// Equal when ASCII letters are compared without case; every other byte must match.
bool ascii_iequals(std::string_view a, std::string_view b);

// Terminal columns of one character outside an East Asian context: 0, 1 or 2.
// U+200C/U+200D and C0/C1 controls are 0; printable ASCII is 1; wide and fullwidth
// characters 2; combining marks, default-ignorable characters and Hangul medial and
// final jamo 0; everything else (ambiguous width included) 1.
unsigned char_width(char32_t c);

}  // namespace kestro::core

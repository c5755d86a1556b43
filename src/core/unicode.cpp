// UTF-8 coding by hand; character properties, lower-casing and widths from ICU.
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestro::core {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

unsigned compute_width(char32_t c) {
  if (c == 0x200C || c == 0x200D) return 0;
  if (c < 0x20) return 0;
  if (c < 0x7F) return 1;
  if (c < 0xA0) return 0;
  const auto u = static_cast<UChar32>(c);
  // Zero before wide: some combining marks and fillers are listed as wide.
  if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) return 0;
  const auto cat = u_charType(u);
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK) return 0;
  const auto hst = u_getIntPropertyValue(u, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (hst == U_HST_VOWEL_JAMO || hst == U_HST_TRAILING_JAMO) return 0;
  const auto eaw = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

// Widths of the whole BMP, two bits each, built once on first use: every drawn row asks.
class BmpWidths {
 public:
  BmpWidths() {
    for (char32_t c = 0; c < 0x10000; ++c) {
      bits_[c >> 2] |= static_cast<std::uint8_t>(compute_width(c) << ((c & 3) * 2));
    }
  }
  unsigned get(char32_t c) const { return (bits_[c >> 2] >> ((c & 3) * 2)) & 3; }

 private:
  std::array<std::uint8_t, 0x10000 / 4> bits_{};
};

}  // namespace

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto n = s.size();
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Allowed range of the second byte and the number of continuation bytes, by lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  int extra = 0;
  char32_t c = 0;
  if (in_range(b0, 0xC2, 0xDF)) {
    extra = 1;
    c = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    extra = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (in_range(b0, 0xF0, 0xF4)) {
    extra = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    ++pos;
    return kReplacementChar;
  }
  std::size_t p = pos + 1;
  for (int i = 0; i < extra; ++i, ++p) {
    if (p >= n) {
      pos = p;
      return kReplacementChar;
    }
    const auto b = static_cast<unsigned char>(s[p]);
    if (!in_range(b, i == 0 ? lo : 0x80, i == 0 ? hi : 0xBF)) {
      pos = p;  // the maximal ill-formed subpart ends before this byte
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = p;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Bytes at the start of s that are well-formed UTF-8.
std::size_t valid_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (decode_utf8(s, pos) == kReplacementChar && s.substr(start, pos - start) != "\xEF\xBF\xBD")
      return start;
  }
  return s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_prefix(s) == s.size(); }

std::string to_valid_utf8(std::string_view s) {
  // Most text is valid already: one copy, no character-by-character rebuild.
  const std::size_t ok = valid_prefix(s);
  if (ok == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, ok));
  std::size_t pos = ok;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    // Only the bytes EF BF BD are a real U+FFFD; a truncated 4-byte sequence is also 3 long.
    if (c == kReplacementChar && s.substr(start, pos - start) != "\xEF\xBF\xBD") {
      append_utf8(out, c);  // ill-formed
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

GeneralCategory general_category(char32_t c) {
  using G = GeneralCategory;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
      return G::Lu;
    case U_LOWERCASE_LETTER:
      return G::Ll;
    case U_TITLECASE_LETTER:
      return G::Lt;
    case U_MODIFIER_LETTER:
      return G::Lm;
    case U_OTHER_LETTER:
      return G::Lo;
    case U_NON_SPACING_MARK:
      return G::Mn;
    case U_COMBINING_SPACING_MARK:
      return G::Mc;
    case U_ENCLOSING_MARK:
      return G::Me;
    case U_DECIMAL_DIGIT_NUMBER:
      return G::Nd;
    case U_LETTER_NUMBER:
      return G::Nl;
    case U_OTHER_NUMBER:
      return G::No;
    case U_CONNECTOR_PUNCTUATION:
      return G::Pc;
    case U_DASH_PUNCTUATION:
      return G::Pd;
    case U_START_PUNCTUATION:
      return G::Ps;
    case U_END_PUNCTUATION:
      return G::Pe;
    case U_INITIAL_PUNCTUATION:
      return G::Pi;
    case U_FINAL_PUNCTUATION:
      return G::Pf;
    case U_OTHER_PUNCTUATION:
      return G::Po;
    case U_MATH_SYMBOL:
      return G::Sm;
    case U_CURRENCY_SYMBOL:
      return G::Sc;
    case U_MODIFIER_SYMBOL:
      return G::Sk;
    case U_OTHER_SYMBOL:
      return G::So;
    case U_SPACE_SEPARATOR:
      return G::Zs;
    case U_LINE_SEPARATOR:
      return G::Zl;
    case U_PARAGRAPH_SEPARATOR:
      return G::Zp;
    case U_CONTROL_CHAR:
      return G::Cc;
    case U_FORMAT_CHAR:
      return G::Cf;
    case U_SURROGATE:
      return G::Cs;
    case U_PRIVATE_USE_CHAR:
      return G::Co;
    default:
      return G::Cn;  // U_UNASSIGNED and anything ICU adds later
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();  // start of the first character that is not white space
  std::size_t end = 0;              // end of the last one
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!is_white_space(decode_utf8(text, pos))) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

std::string to_lower(std::string_view s) {
  // ASCII lower-cases byte for byte; only other text needs ICU.
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string repaired;
  if (!is_valid_utf8(s)) {
    repaired = to_valid_utf8(s);
    s = repaired;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  out.reserve(s.size());
  u.toUTF8String(out);
  return out;
}

bool lowers_ascii_bytewise(std::string_view s) {
  // Each byte sequence is always that whole character: no repair of ill-formed input makes
  // or hides one.
  return s.find("\xC4\xB0") == std::string_view::npos &&
         s.find("\xE2\x84\xAA") == std::string_view::npos;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

unsigned char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x10000) {
    static const BmpWidths table;
    return table.get(c);
  }
  if (c > 0x10FFFF) return 1;  // not a character; shown as U+FFFD would be
  return compute_width(c);
}

}  // namespace kestro::core

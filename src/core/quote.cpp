// quote_text: the escaped, double-quoted form used in notices, errors and log values.
#include "core/quote.h"

#include "core/unicode.h"

namespace kestro::core {
namespace {

bool is_invisible(char32_t c) {
  // Checked before the category, because combining marks such as those of category Mn would
  // otherwise pass unchanged.
  if (is_grapheme_extend(c)) return true;
  using G = GeneralCategory;
  switch (general_category(c)) {
    case G::Cc:
    case G::Cf:
    case G::Cs:
    case G::Co:
    case G::Cn:
    case G::Zl:
    case G::Zp:
      return true;
    case G::Zs:
      // Only U+0020 stays; other spaces such as U+00A0 are escaped.
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string quote_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    switch (c) {
      case U'\0':
        out += "\\0";
        // These continue the while loop, not the switch, skipping the checks below.
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (is_invisible(c)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
          out.push_back(kHex[digit]);
          started = true;
        }
      }
      out.push_back('}');
    } else if (c == kReplacementChar && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      append_utf8(out, c);  // ill-formed input (a truncated 4-byte sequence is 3 bytes too)
    } else {
      // Well-formed characters, a real U+FFFD included, are copied as their original bytes.
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestro::core

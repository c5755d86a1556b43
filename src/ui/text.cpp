// Display-text toolkit: tokenizing, widths, word wrap, truncation, open style.
// Character widths come from core::char_width; styles themselves belong to the themes.
#include "ui/text.h"

#include <cstdint>
#include <cstring>

#include "core/unicode.h"

namespace kestro::ui {
namespace {

constexpr char kEsc = '\x1b';

// Escape tokens take no columns; a Char token is as wide as its first decoded code point, as
// core::char_width reports it.
unsigned token_width(const TextToken& t) {
  if (t.kind == TextToken::Kind::Escape) return 0;
  std::size_t pos = 0;
  return core::char_width(core::decode_utf8(t.text, pos));
}

// True when any byte of the word has its high bit set or equals ESC.
bool word_needs_tokens(std::uint64_t w) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A byte with its high bit set is non-ASCII, so the tokenizing path is needed.
  if (w & kHigh) return true;
  const std::uint64_t x = w ^ (kLow * 0x1B);  // zero byte where ESC was
  // Zero-byte test: subtracting 1 from each byte sets a byte's high bit with that bit clear in x
  // only where the byte was zero; a borrow can only spread upward from a real zero, so the true or
  // false answer holds.
  return ((x - kLow) & ~x & kHigh) != 0;
}

bool is_plain_ascii(std::string_view text) {
  std::size_t i = 0;
  // memcpy reads eight bytes at any alignment; the bytes left over are checked one at a time
  // below.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (word_needs_tokens(w)) return false;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80 || b == 0x1B) return false;
  }
  return true;
}

}  // namespace

std::optional<TextToken> TextTokens::next() {
  const std::size_t n = text_.size();
  const std::size_t p = pos_;
  if (p >= n) return std::nullopt;
  // Example "\x1b[31m": q starts at '3', and '3' and '1' are below 0x40, so 'm' ends the sequence
  // and the token is 5 bytes.
  if (text_[p] == kEsc && p + 1 < n && (text_[p + 1] == ']' || text_[p + 1] == '[')) {
    const bool osc = text_[p + 1] == ']';
    std::size_t q = p + 2;
    for (; q < n; ++q) {
      const auto b = static_cast<unsigned char>(text_[q]);
      if (osc ? b == 0x07 : (b >= 0x40 && b <= 0x7E)) break;
    }
    // An unterminated sequence takes the rest of the text, so the next call returns nullopt.
    pos_ = q < n ? q + 1 : n;
    return TextToken{TextToken::Kind::Escape, text_.substr(p, pos_ - p)};
  }
  // Any other ESC stands alone; ill-formed UTF-8 is one token per maximal subpart.
  core::decode_utf8(text_, pos_);
  return TextToken{TextToken::Kind::Char, text_.substr(p, pos_ - p)};
}

std::size_t display_width(std::string_view text) {
  if (is_plain_ascii(text)) {
    std::size_t w = 0;
    // Control bytes such as tab or newline count zero, as on the slow path, so "a\tb" is 2
    // columns.
    for (const char ch : text) w += (ch >= 0x20 && ch <= 0x7E) ? 1 : 0;
    return w;
  }
  std::size_t w = 0;
  TextTokens tokens(text);
  while (auto t = tokens.next()) w += token_width(*t);
  return w;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  // The last space on the current line is remembered so that a word that overflows can move down
  // whole.
  bool has_break = false;
  std::size_t break_index = 0;
  std::size_t break_width = 0;  // width of the line before the break space

  TextTokens tokens(text);
  while (auto t = tokens.next()) {
    if (t->kind == TextToken::Kind::Escape) {
      line += t->text;
      continue;
    }
    // A space that does not fit ends the line and is dropped, so the next line never starts with
    // it.
    if (t->text == " ") {
      if (line_width + 1 <= width) {
        has_break = true;
        break_index = line.size();
        break_width = line_width;
        line += ' ';
        ++line_width;
      } else {
        lines.push_back(std::move(line));
        line.clear();
        line_width = 0;
        has_break = false;
      }
      continue;
    }
    const std::size_t w = token_width(*t);
    if (line_width + w <= width) {
      line += t->text;
      line_width += w;
    } else if (has_break && break_width > 0) {
      std::string rest = line.substr(break_index + 1);
      line.resize(break_index);
      lines.push_back(std::move(line));
      line = std::move(rest);
      line_width = line_width - break_width - 1;
      has_break = false;
      line += t->text;
      line_width += w;
    } else {
      lines.push_back(std::move(line));
      line.clear();
      has_break = false;
      line += t->text;
      line_width = w;
    }
  }
  // The last line is always pushed, even when empty.
  lines.push_back(std::move(line));
  return lines;
}

std::string truncate_to_width(std::string_view text, std::size_t width, std::string_view ellipsis) {
  if (display_width(text) <= width) return std::string(text);
  const std::size_t ew = display_width(ellipsis);
  // When the ellipsis alone is wider than the width, no characters fit and the output holds only
  // escapes and the ellipsis.
  const std::size_t budget = ew > width ? 0 : width - ew;
  std::string out;
  out.reserve(text.size() + ellipsis.size());
  std::size_t running = 0;
  bool cut = false;
  TextTokens tokens(text);
  while (auto t = tokens.next()) {
    if (t->kind == TextToken::Kind::Escape) {
      out += t->text;  // styles opened or reset later must stay balanced
      continue;
    }
    // Once cut, characters are skipped, but later escapes still pass through.
    if (cut) continue;
    const std::size_t w = token_width(*t);
    if (running + w <= budget) {
      out += t->text;
      running += w;
    } else {
      out += ellipsis;
      cut = true;
    }
  }
  return out;
}

// Only CSI sequences ending in 'm' count, and the last one wins: "\x1b[1mhi\x1b[0m" ends on a
// reset and gives "".
std::string active_style(std::string_view text, std::string_view base) {
  std::string_view last;
  TextTokens tokens(text);
  while (auto t = tokens.next()) {
    const auto s = t->text;
    if (t->kind == TextToken::Kind::Escape && s.size() >= 2 && s[0] == kEsc && s[1] == '[' &&
        s.back() == 'm') {
      last = s;
    }
  }
  if (last.empty() || last == base || last == "\x1b[0m" || last == "\x1b[m") return {};
  return std::string(last);
}

}  // namespace kestro::ui

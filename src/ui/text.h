// Display text toolkit: tokens (characters vs whole escape sequences), terminal width,
// greedy word wrap, cutting with an ellipsis, and the SGR style open at a line's end.
// Escape sequences take no columns and are never split. All pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::ui {

struct TextToken {
  enum class Kind { Char, Escape };
  Kind kind;
  std::string_view text;  // view into the tokenized text
};

// Cursor over a text: CSI (ESC "[" .. final byte 0x40-0x7E) and OSC (ESC "]" .. BEL)
// sequences are one Escape token each; an unterminated one runs to the end.
class TextTokens {
 public:
  explicit TextTokens(std::string_view text) : text_(text) {}
  std::optional<TextToken> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t display_width(std::string_view text);

// Greedy wrap at `width` columns (0 taken as 1); never empty.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// The text cut to `width` columns, ending with `ellipsis` when cut; escapes are all kept.
std::string truncate_to_width(std::string_view text, std::size_t width, std::string_view ellipsis);

// The last SGR sequence of the text unless it is the base sequence or a reset; else "".
std::string active_style(std::string_view text, std::string_view base);

}  // namespace kestro::ui

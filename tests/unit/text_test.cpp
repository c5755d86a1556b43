/*
 * Tests for terminal text layout: splitting a string into escape and character tokens, measuring
 * display width, wrapping, truncating with an ellipsis, and finding the style still in effect at
 * the end of a text. The tokenizer cases set what the other functions treat as zero width. CSI and
 * OSC escapes, even unterminated ones, are escapes, while a lone ESC, or ESC followed by another
 * byte, counts as ordinary characters.
 */
#include "ui/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::ui {
namespace {

using Lines = std::vector<std::string>;
using Kind = TextToken::Kind;

// Drains next() until it yields nothing, copying each token's text so the result outlives the
// tokenizer.
std::vector<std::pair<Kind, std::string>> tokens_of(std::string_view s) {
  std::vector<std::pair<Kind, std::string>> out;
  TextTokens t(s);
  while (auto tok = t.next()) out.emplace_back(tok->kind, std::string(tok->text));
  return out;
}

// Only ESC [ and ESC ] open an escape token: ESC ( B splits into three Char tokens, a trailing ESC
// is a Char, and an unfinished CSI or OSC runs to the end. A truncated UTF-8 pair is one Char
// token, and the next ASCII byte starts its own.
TEST(TextTokens, Kinds) {
  using V = std::vector<std::pair<Kind, std::string>>;
  EXPECT_EQ(tokens_of(""), V{});
  EXPECT_EQ(tokens_of("\x1b[1ma\xE4\xB8\xAD"),
            (V{{Kind::Escape, "\x1b[1m"}, {Kind::Char, "a"}, {Kind::Char, "\xE4\xB8\xAD"}}));
  EXPECT_EQ(tokens_of("\x1b]0;title\x07x"),
            (V{{Kind::Escape, "\x1b]0;title\x07"}, {Kind::Char, "x"}}));
  EXPECT_EQ(tokens_of("\x1b(B"), (V{{Kind::Char, "\x1b"}, {Kind::Char, "("}, {Kind::Char, "B"}}));
  EXPECT_EQ(tokens_of("a\x1b"), (V{{Kind::Char, "a"}, {Kind::Char, "\x1b"}}));
  EXPECT_EQ(tokens_of("\x1b[12;3"), (V{{Kind::Escape, "\x1b[12;3"}}));
  EXPECT_EQ(tokens_of("\x1b]8;;http://x"), (V{{Kind::Escape, "\x1b]8;;http://x"}}));
  EXPECT_EQ(tokens_of("\xE4\xB8"
                      "a"),
            (V{{Kind::Char, "\xE4\xB8"}, {Kind::Char, "a"}}));
}

// Width counts columns: tab, DEL and CR add zero, CJK and a skin-toned emoji add two, and a
// combining accent adds nothing. In csi_ends_at_first_letter the escape swallows the space and the
// m of "more", leaving 2 + 3 = 5.
TEST(DisplayWidth, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello world", 11},
      {"long_ascii", std::string(100, 'x'), 100},
      {"ascii_controls", "a\tb\x7f\r", 2},
      {"bold_sgr", "\x1b[1mab\x1b[0m", 2},
      {"tab", "\t", 0},
      {"two_cjk", "中文", 4},
      {"esc_paren_b", "\x1b(B", 2},
      {"unterminated_csi", "ab\x1b[31;1", 2},
      {"csi_ends_at_first_letter", "ab\x1b[31;1 more", 5},
      {"unterminated_osc", "ab\x1b]0;title without bel", 2},
      {"esc_after_eight_bytes", "abcdefgh\x1b[1mij", 10},
      {"non_ascii_after_eight_bytes", "abcdefgh\xC3\xA9", 9},
      {"emoji_skin_tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 4},
      {"combining", "e\xCC\x81", 1},
      {"middle_dot_ellipsis", "\xC2\xB7\xE2\x80\xA6", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
}

// Breaks at a space when it can and mid-word when it must. The space at a break is dropped, but
// other spaces are kept. Width zero acts as one, and a wide character that cannot fit goes alone
// on its line, leaving an empty first line if nothing came before it. Escapes stay with their
// neighbouring word.
TEST(WrapText, Examples) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    Lines lines;
  };
  const Case cases[] = {
      {"two_words_w5", "hello world", 5, {"hello", "world"}},
      {"two_words_w7", "hello world", 7, {"hello", "world"}},
      {"fits", "hello world", 11, {"hello world"}},
      {"no_spaces", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"leading_space_no_break", " abc", 2, {" a", "bc"}},
      {"cjk", "中文中文", 5, {"中文", "中文"}},
      {"empty", "", 10, {""}},
      {"width_zero_as_one", "ab", 0, {"a", "b"}},
      {"wide_char_too_wide", "a中", 1, {"a", "中"}},
      {"wide_alone_too_wide", "中", 1, {"", "中"}},
      {"trailing_space_kept", "ab ", 5, {"ab "}},
      {"space_at_limit_dropped", "abc def", 3, {"abc", "def"}},
      {"escapes_follow_words", "\x1b[1mab cd\x1b[0m", 3, {"\x1b[1mab", "cd\x1b[0m"}},
      {"break_carries_rest", "ab cde", 4, {"ab", "cde"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.name;
}

// The ellipsis counts toward the width, so "hello world" at 5 keeps four columns plus the
// ellipsis. Wide characters are never split, an ellipsis wider than the width is returned alone,
// and escapes after the cut, such as a reset, are still copied.
TEST(TruncateToWidth, Examples) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string ellipsis;
    std::string out;
  };
  const Case cases[] = {
      {"fits_unchanged", "hello", 5, "…", "hello"},
      {"cut_with_ellipsis", "hello world", 5, "…", "hell…"},
      {"empty_ellipsis", "hello world", 5, "", "hello"},
      {"reset_after_cut_kept", "\x1b[1mhello world\x1b[0m", 6, "…", "\x1b[1mhello…\x1b[0m"},
      {"wide_not_split", "中文中文", 4, "…", "中…"},
      {"ellipsis_wider_than_width", "hello", 2, "...", "..."},
      {"zero_width", "ab", 0, "…", "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_to_width(c.text, c.width, c.ellipsis), c.out) << c.name;
  }
}

// The result is the last SGR still in effect: empty when the text has none, when the last one is a
// reset (0 or no parameters), or when it equals base. OSC and non-SGR CSI such as erase-line are
// ignored.
TEST(ActiveStyle, Examples) {
  const std::string base = "\x1b[0;37m";
  EXPECT_EQ(active_style("plain text", base), "");
  EXPECT_EQ(active_style("\x1b[31mred then base" + base, base), "");
  EXPECT_EQ(active_style("\x1b[31mred\x1b[0m", base), "");
  EXPECT_EQ(active_style("\x1b[31mred\x1b[m", base), "");
  EXPECT_EQ(active_style("a\x1b[1;32mgreen and cut", base), "\x1b[1;32m");
  EXPECT_EQ(active_style("\x1b[32mx\x1b]8;;http://a\x07y", base), "\x1b[32m");
  EXPECT_EQ(active_style("\x1b]0;m\x07", base), "");
  EXPECT_EQ(active_style("\x1b[2Kx", base), "");
}

}  // namespace
}  // namespace kestro::ui

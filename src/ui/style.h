// Themes and styles: the three fixed colour themes (xterm 256-colour SGR), their named
// styles and nick palettes, and painting text and nicks with them. Layout and drawing
// are the front ends'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::ui {

struct Theme;

// One painted style. An unset style (default-constructed) paints nothing.
struct Style {
  std::string start;  // SGR that switches the style on; empty when unset
  std::string end;    // always the owning theme's base sequence
  std::uint8_t fg = 0;
  std::optional<std::uint8_t> bg;

  Style() = default;
  // `attrs` is "" for none, "1" for bold, "1;4" for bold and underlined. Only the theme's
  // base sequence is read.
  Style(const Theme& theme, std::uint8_t fg, std::optional<std::uint8_t> bg,
        std::string_view attrs = "");

  // start + text + end; the text unchanged when the style is unset.
  std::string paint(std::string_view text) const;
};

// Indices of a theme's thirteen styles.
enum class StyleSlot : std::uint8_t {
  brand,
  header,
  current_room,
  prompt,
  own_nick,
  self_mention,
  mention,
  dim,
  info,
  error,
  notice,
  dm,
  status,
};
inline constexpr std::size_t kStyleSlots = 13;
inline constexpr std::size_t kPaletteSize = 10;

struct Theme {
  std::string base;  // resets attributes, then the theme's foreground and background
  std::string osc;   // OSC 10/11: the terminal's default foreground and background
  std::array<Style, kStyleSlots> styles;
  std::vector<Style> palette;  // nick colours
  std::string_view name;       // a static text: "green", "dark" or "light"
  std::uint8_t fg = 16;
  std::uint8_t bg = 16;

  // Base and osc sequences from the colours, unset styles, empty palette. Colours below
  // 16 have no fixed RGB value: passing one is a programming error that aborts with
  // "system colour used in a theme". `name` must outlive the theme.
  Theme(std::string_view name, std::uint8_t fg, std::uint8_t bg);

  // The styles and palette shared by the two light-background themes.
  Theme with_light_styles() &&;

  const Style& style(StyleSlot s) const { return styles[static_cast<std::size_t>(s)]; }

  // The table entry of that name, compared case-sensitively; any other name gives
  // "green". The table is built once, on first use, and is never changed.
  static const Theme& by_name(std::string_view name);
};

// "#rrggbb" of a 256-colour index from 16 to 255 (the cube and the grey ramp).
std::string colour_hex(std::uint8_t index);

// The three themes in table order: "green", "dark", "light".
std::array<Theme, 3> build_theme_table();

// The whole process-wide table (what by_name looks in).
const std::array<Theme, 3>& theme_table();

// A nick as the viewer sees it: unchanged with colour off, the own_nick style for the
// viewer's own nick (byte-equal), else a palette colour chosen by a hash of the
// lower-cased nick, so differently cased forms share a colour.
std::string paint_nick(std::string_view own_nick, const Theme& theme, bool colour,
                       std::string_view nick);

}  // namespace kestro::ui

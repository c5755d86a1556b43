// Themes and styles: the SGR and OSC sequences, the theme table and nick colours.
#include "ui/style.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/unicode.h"

namespace kestro::ui {
namespace {

// Attributes come first, then the 256-colour foreground and the optional background; for example
// attrs "1", fg 117 and no background give ESC "[1;38;5;117m".
std::string sgr_colour(std::string_view attrs, std::uint8_t fg, std::optional<std::uint8_t> bg) {
  std::string s = "\x1b[";
  if (!attrs.empty()) {
    s += attrs;
    s += ';';
  }
  s += "38;5;" + std::to_string(fg);
  if (bg) s += ";48;5;" + std::to_string(*bg);
  s += 'm';
  return s;
}

// Each nick colour is a bare foreground style, with no background and no attributes, ended by the
// theme's base.
std::vector<Style> make_palette(const Theme& t, std::initializer_list<std::uint8_t> colours) {
  std::vector<Style> p;
  p.reserve(colours.size());
  for (std::uint8_t c : colours) p.emplace_back(t, c, std::nullopt);
  return p;
}

constexpr const char* kBold = "1";
constexpr const char* kBoldUnderline = "1;4";
constexpr std::nullopt_t kNoBg = std::nullopt;

// Every style is built from t itself, so its end is t.base; the Theme constructor has already set
// base, which makes this order work.
Theme with_dark_styles(Theme t) {
  auto set = [&t](StyleSlot s, std::uint8_t fg, std::optional<std::uint8_t> bg,
                  std::string_view attrs = "") {
    t.styles[static_cast<std::size_t>(s)] = Style(t, fg, bg, attrs);
  };
  set(StyleSlot::brand, 231, 18, kBold);
  set(StyleSlot::header, 255, 18);
  set(StyleSlot::current_room, 117, kNoBg, kBold);
  set(StyleSlot::prompt, 117, kNoBg, kBold);
  set(StyleSlot::own_nick, 231, kNoBg, kBold);
  set(StyleSlot::self_mention, 16, 208, kBold);
  set(StyleSlot::mention, 213, kNoBg, kBoldUnderline);
  set(StyleSlot::dim, 250, kNoBg);
  set(StyleSlot::info, 116, kNoBg);
  set(StyleSlot::error, 210, kNoBg, kBold);
  set(StyleSlot::notice, 222, kNoBg);
  set(StyleSlot::dm, 183, kNoBg, kBold);
  set(StyleSlot::status, 117, kNoBg);
  t.palette = make_palette(t, {215, 117, 79, 227, 111, 209, 176, 152, 186, 147});
  return t;
}

// 32-bit FNV-1a.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Style::Style(const Theme& theme, std::uint8_t fg_, std::optional<std::uint8_t> bg_,
             std::string_view attrs)
    : start(sgr_colour(attrs, fg_, bg_)), end(theme.base), fg(fg_), bg(bg_) {}

std::string Style::paint(std::string_view text) const {
  // An unset style adds no reset either, so the surrounding colours stay as they were.
  if (start.empty()) return std::string(text);
  std::string out;
  out.reserve(start.size() + text.size() + end.size());
  out += start;
  out += text;
  out += end;
  return out;
}

std::string colour_hex(std::uint8_t index) {
  int r = 0, g = 0, b = 0;
  // From 232 to 255 is the grey ramp, 10 per step from 8: 232 gives #080808 and 255 gives #eeeeee.
  // From 16 to 231 is the 6x6x6 cube, where level 0 is 0 and level v is 55 + 40v. For example 117
  // gives c = 101 and levels 2, 4 and 5, which is #87d7ff. Below 16 the result stays #000000.
  if (index >= 232) {
    r = g = b = 8 + 10 * (index - 232);
  } else if (index >= 16) {
    const int c = index - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    r = level(c / 36);
    g = level((c / 6) % 6);
    b = level(c % 6);
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

Theme::Theme(std::string_view name_, std::uint8_t fg_, std::uint8_t bg_)
    : name(name_), fg(fg_), bg(bg_) {
  // A system colour has no fixed RGB value, so neither base nor the OSC hex could be trusted to
  // match; it aborts instead of building the theme.
  if (fg < 16 || bg < 16) {
    std::fputs("system colour used in a theme\n", stderr);
    std::abort();
  }
  // The leading 0 resets every attribute, so a Style's end also undoes bold and underline.
  base = "\x1b[0;38;5;" + std::to_string(fg) + ";48;5;" + std::to_string(bg) + "m";
  osc = "\x1b]10;" + colour_hex(fg) + "\x07\x1b]11;" + colour_hex(bg) + "\x07";
}

Theme Theme::with_light_styles() && {
  // Leaves *this moved-from, which is why it is called only on temporaries, as in
  // build_theme_table.
  Theme t = std::move(*this);
  auto set = [&t](StyleSlot s, std::uint8_t fg, std::optional<std::uint8_t> bg,
                  std::string_view attrs = "") {
    t.styles[static_cast<std::size_t>(s)] = Style(t, fg, bg, attrs);
  };
  set(StyleSlot::brand, 231, 18, kBold);
  set(StyleSlot::header, 255, 18);
  set(StyleSlot::current_room, 19, kNoBg, kBold);
  set(StyleSlot::prompt, 19, kNoBg, kBold);
  set(StyleSlot::own_nick, 16, kNoBg, kBold);
  set(StyleSlot::self_mention, 16, 208, kBold);
  set(StyleSlot::mention, 90, kNoBg, kBoldUnderline);
  set(StyleSlot::dim, 238, kNoBg);
  set(StyleSlot::info, 22, kNoBg);
  set(StyleSlot::error, 88, kNoBg, kBold);
  set(StyleSlot::notice, 52, kNoBg, kBold);
  set(StyleSlot::dm, 55, kNoBg, kBold);
  set(StyleSlot::status, 19, kNoBg);
  t.palette = make_palette(t, {18, 88, 22, 90, 52, 20, 54, 89, 55, 56});
  return t;
}

std::array<Theme, 3> build_theme_table() {
  return {
      Theme("green", 16, 194).with_light_styles(),
      with_dark_styles(Theme("dark", 231, 16)),
      Theme("light", 16, 231).with_light_styles(),
  };
}

const std::array<Theme, 3>& theme_table() {
  // Built once on first use; C++ makes other threads wait for the build.
  static const std::array<Theme, 3> table = build_theme_table();
  return table;
}

const Theme& Theme::by_name(std::string_view name) {
  const auto& table = theme_table();
  for (const Theme& t : table) {
    if (t.name == name) return t;
  }
  // Any unknown name, including an empty one, falls back to the first entry, "green".
  return table[0];
}

std::string paint_nick(std::string_view own_nick, const Theme& theme, bool colour,
                       std::string_view nick) {
  if (!colour) return std::string(nick);
  // The viewer's own nick is compared byte for byte before any lower-casing, so a differently
  // cased spelling of it gets a palette colour instead.
  if (nick == own_nick) return theme.style(StyleSlot::own_nick).paint(nick);
  // A theme built by the constructor alone has no palette; other nicks then stay unpainted, and
  // the modulo below never divides by zero.
  if (theme.palette.empty()) return std::string(nick);
  // Hashing the lower-cased form gives "Ann" and "ann" the same entry; the hash modulo the palette
  // size picks one of its styles.
  const std::uint32_t h = fnv1a(core::to_lower(nick));
  return theme.palette[h % theme.palette.size()].paint(nick);
}

}  // namespace kestro::ui

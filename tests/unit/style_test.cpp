/*
 * Checks the terminal colour themes. Covered are colour_hex for xterm's 256-colour numbers, how a
 * Style builds its SGR start sequence, the theme table and name lookup, every style slot and nick
 * palette of each theme, and how paint_nick picks a colour. Each Style's end equals its theme's
 * base, so a painted span hands the terminal back to the theme's colours. Themes are looked up by
 * exact name, and any other name falls back to the first table entry.
 */
#include "ui/style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::ui {
namespace {

TEST(Style, ColourHex) {
  // Numbers 16 to 231 form the 6×6×6 colour cube with levels 0, 95, 135, 175, 215 and 255, so 194
  // = 16 + 36·4 + 6·5 + 4 gives d7, ff, d7. Numbers 232 to 255 are the grey ramp 8 + 10·n, so 244
  // gives 128 (0x80) and 255 gives 238 (0xee).
  EXPECT_EQ(colour_hex(16), "#000000");
  EXPECT_EQ(colour_hex(231), "#ffffff");
  EXPECT_EQ(colour_hex(194), "#d7ffd7");
  EXPECT_EQ(colour_hex(208), "#ff8700");
  EXPECT_EQ(colour_hex(244), "#808080");
  EXPECT_EQ(colour_hex(232), "#080808");
  EXPECT_EQ(colour_hex(255), "#eeeeee");
}

TEST(Style, NewBuildsSgr) {
  const Theme t("green", 16, 194);
  const Style bold_on_blue(t, 231, 18, "1");
  // Attributes come first, then the 256-colour foreground (38;5), then the optional background
  // (48;5).
  EXPECT_EQ(bold_on_blue.start, "\x1b[1;38;5;231;48;5;18m");
  EXPECT_EQ(bold_on_blue.end, t.base);
  // With no background the sequence carries only the foreground.
  EXPECT_EQ(Style(t, 238, std::nullopt).start, "\x1b[38;5;238m");
  EXPECT_EQ(Style(t, 90, std::nullopt, "1;4").start, "\x1b[1;4;38;5;90m");
}

TEST(Style, Paint) {
  // A default Style has empty start and end, so the text passes through unchanged.
  EXPECT_EQ(Style().paint("plain"), "plain");
  const Theme& g = Theme::by_name("green");
  const std::string painted = g.style(StyleSlot::dim).paint("x");
  // The closing sequence is the green theme's base, which resets attributes and restores black on
  // the pale green background.
  EXPECT_EQ(painted, "\x1b[38;5;238mx\x1b[0;38;5;16;48;5;194m");
}

TEST(Style, ByName) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Matching is exact and case-sensitive. "Dark", "dark " with a trailing space, an empty name and
  // an unknown name all give green.
  for (const Case& c : std::vector<Case>{{"green", "green"},
                                         {"dark", "dark"},
                                         {"light", "light"},
                                         {"Dark", "green"},
                                         {"", "green"},
                                         {"blue", "green"},
                                         {"dark ", "green"}}) {
    EXPECT_EQ(Theme::by_name(c.input).name, c.want) << c.input;
  }
  // Every caller gets the one table entry, never a copy.
  EXPECT_EQ(&Theme::by_name("dark"), &theme_table()[1]);
  EXPECT_EQ(&Theme::by_name("nope"), &theme_table()[0]);
}

struct ThemeCase {
  const char* name;
  std::string base;
  std::string osc;
};

TEST(Style, BaseAndOsc) {
  // OSC 10 and OSC 11, each ended by BEL, set the terminal's default foreground and background to
  // the hex values of the theme's two colours.
  for (const ThemeCase& c : std::vector<ThemeCase>{
           {"green", "\x1b[0;38;5;16;48;5;194m", "\x1b]10;#000000\x07\x1b]11;#d7ffd7\x07"},
           {"dark", "\x1b[0;38;5;231;48;5;16m", "\x1b]10;#ffffff\x07\x1b]11;#000000\x07"},
           {"light", "\x1b[0;38;5;16;48;5;231m", "\x1b]10;#000000\x07\x1b]11;#ffffff\x07"}}) {
    const Theme& t = Theme::by_name(c.name);
    EXPECT_EQ(t.base, c.base) << c.name;
    EXPECT_EQ(t.osc, c.osc) << c.name;
  }
}

TEST(Style, TableOrder) {
  const auto& table = theme_table();
  EXPECT_EQ(table[0].name, "green");
  EXPECT_EQ(table[1].name, "dark");
  EXPECT_EQ(table[2].name, "light");
  // build_theme_table produces the same content as the shared table, compared here through the
  // dark entry's base.
  const auto built = build_theme_table();
  EXPECT_EQ(built[1].base, table[1].base);
}

struct SlotCase {
  StyleSlot slot;
  std::string light;  // start sequence in "green" and "light"
  std::string dark;   // start sequence in "dark"
};

TEST(Style, EverySlotOfEveryTheme) {
  const std::vector<SlotCase> cases = {
      {StyleSlot::brand, "\x1b[1;38;5;231;48;5;18m", "\x1b[1;38;5;231;48;5;18m"},
      {StyleSlot::header, "\x1b[38;5;255;48;5;18m", "\x1b[38;5;255;48;5;18m"},
      {StyleSlot::current_room, "\x1b[1;38;5;19m", "\x1b[1;38;5;117m"},
      {StyleSlot::prompt, "\x1b[1;38;5;19m", "\x1b[1;38;5;117m"},
      {StyleSlot::own_nick, "\x1b[1;38;5;16m", "\x1b[1;38;5;231m"},
      {StyleSlot::self_mention, "\x1b[1;38;5;16;48;5;208m", "\x1b[1;38;5;16;48;5;208m"},
      {StyleSlot::mention, "\x1b[1;4;38;5;90m", "\x1b[1;4;38;5;213m"},
      {StyleSlot::dim, "\x1b[38;5;238m", "\x1b[38;5;250m"},
      {StyleSlot::info, "\x1b[38;5;22m", "\x1b[38;5;116m"},
      {StyleSlot::error, "\x1b[1;38;5;88m", "\x1b[1;38;5;210m"},
      {StyleSlot::notice, "\x1b[1;38;5;52m", "\x1b[38;5;222m"},
      {StyleSlot::dm, "\x1b[1;38;5;55m", "\x1b[1;38;5;183m"},
      {StyleSlot::status, "\x1b[38;5;19m", "\x1b[38;5;117m"},
  };
  // The cases must list one entry per slot in enum order, so adding a slot fails here until its
  // case is added.
  ASSERT_EQ(cases.size(), kStyleSlots);
  for (const char* name : {"green", "dark", "light"}) {
    const Theme& t = Theme::by_name(name);
    const bool dark = std::string(name) == "dark";
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_EQ(static_cast<std::size_t>(cases[i].slot), i);
      const Style& s = t.style(cases[i].slot);
      EXPECT_EQ(s.start, dark ? cases[i].dark : cases[i].light) << name << " slot " << i;
      EXPECT_EQ(s.end, t.base) << name << " slot " << i;
    }
  }
}

TEST(Style, Palettes) {
  // Green and light share the first palette and only dark uses the second. Every entry is a
  // foreground-only Style ending in the theme base.
  const std::vector<int> light = {18, 88, 22, 90, 52, 20, 54, 89, 55, 56};
  const std::vector<int> dark = {215, 117, 79, 227, 111, 209, 176, 152, 186, 147};
  for (const char* name : {"green", "dark", "light"}) {
    const Theme& t = Theme::by_name(name);
    const auto& want = std::string(name) == "dark" ? dark : light;
    ASSERT_EQ(t.palette.size(), kPaletteSize) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(t.palette[i].start, "\x1b[38;5;" + std::to_string(want[i]) + "m") << name << i;
      EXPECT_FALSE(t.palette[i].bg.has_value());
      EXPECT_EQ(t.palette[i].end, t.base);
    }
  }
}

TEST(Style, PaintNick) {
  const Theme& g = Theme::by_name("green");
  const Theme& d = Theme::by_name("dark");
  struct Case {
    const char* name;
    const Theme& theme;
    bool colour;
    const char* own;
    const char* nick;
    std::string want;
  };
  // FNV-1a of "bob" is 2261164244 (index 4), of "alice" 2267157479 (index 9).
  const std::vector<Case> cases = {
      {"ColourOff", g, false, "bob", "bob", "bob"},
      {"ColourOffOther", g, false, "bob", "alice", "alice"},
      {"Own", g, true, "bob", "bob", g.style(StyleSlot::own_nick).paint("bob")},
      {"OwnDark", d, true, "bob", "bob", d.style(StyleSlot::own_nick).paint("bob")},
      {"OwnOtherCase", g, true, "bob", "Bob", g.palette[4].paint("Bob")},
      {"Other", g, true, "carol", "bob", g.palette[4].paint("bob")},
      {"OtherUpper", g, true, "carol", "BOB", g.palette[4].paint("BOB")},
      {"Alice", d, true, "carol", "alice", d.palette[9].paint("alice")},
      {"NonAscii", g, true, "carol", "ÄRGER", g.palette[8].paint("ÄRGER")},
  };
  // With colour off the nick is returned bare. The own nick is compared exactly, so "Bob" for own
  // "bob" gets a palette colour. Other nicks hash without regard to case, so "BOB" shares index 4
  // with "bob". The stated hashes taken modulo the ten palette entries give indices 4 and 9.
  for (const Case& c : cases) {
    EXPECT_EQ(paint_nick(c.own, c.theme, c.colour, c.nick), c.want) << c.name;
  }
}

TEST(StyleDeathTest, SystemColourAborts) {
  // Colours 0 to 15 are the terminal's own system colours, and a theme using 15 aborts with this
  // message.
  EXPECT_DEATH(Theme("x", 15, 16), "system colour used in a theme");
}

}  // namespace
}  // namespace kestro::ui

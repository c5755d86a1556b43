/*
 * Table-driven checks of the chat text rules: which code points count as printable or punctuation,
 * which may appear in a nick, a room name or a mention run, how sanitize_text filters, trims and
 * caps a line, and how durations become text and bilingual labels. Each test lists its cases as
 * plain structs and loops over them with EXPECT_EQ, streaming the case name so a failing row
 * identifies itself. The tests share no state.
 */
#include "chat/text_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::chat {
namespace {

// The rows cover C0 and C1 controls, format characters and the tag block. Zero-width space, bidi
// marks, BOM and the replacement character are refused. ZWNJ, ZWJ, the line and paragraph
// separators, and the tag rows from tag_space to tag_cancel are accepted, but the language tag is
// refused.
TEST(IsPrintable, Table) {
  struct Case {
    const char* name;
    char32_t c;
    bool ok;
  };
  const Case cases[] = {
      {"nul", 0x00, false},          {"tab", 0x09, false},
      {"lf", 0x0A, false},           {"esc", 0x1B, false},
      {"space", 0x20, true},         {"letter", U'a', true},
      {"del", 0x7F, false},          {"c1", 0x85, false},
      {"nbsp", 0xA0, true},          {"soft_hyphen", 0xAD, false},
      {"arabic_mark", 0x61C, false}, {"mongolian_vs", 0x180E, false},
      {"zwsp", 0x200B, false},       {"zwnj", 0x200C, true},
      {"zwj", 0x200D, true},         {"lrm", 0x200E, false},
      {"rlm", 0x200F, false},        {"lre", 0x202A, false},
      {"rlo", 0x202E, false},        {"line_sep", 0x2028, true},
      {"para_sep", 0x2029, true},    {"word_joiner", 0x2060, false},
      {"lri", 0x2066, false},        {"pdi", 0x2069, false},
      {"bom", 0xFEFF, false},        {"replacement", 0xFFFD, false},
      {"combining", 0x301, true},    {"cjk", 0x4E2D, true},
      {"private_use", 0xE000, true}, {"unassigned", 0x0378, true},
      {"emoji", 0x1F600, true},      {"language_tag", 0xE0001, false},
      {"tag_space", 0xE0020, true},  {"tag_cancel", 0xE007F, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.c), c.ok) << c.name;
}

// Every punctuation general category counts, the apostrophe included; currency and math symbols,
// letters, digits and Han do not.
TEST(IsPunctuation, Table) {
  struct Case {
    const char* name;
    char32_t c;
    bool punct;
  };
  const Case cases[] = {
      {"connector _", U'_', true},    {"dash -", U'-', true},
      {"open (", U'(', true},         {"close )", U')', true},
      {"initial «", U'\u00AB', true}, {"final »", U'\u00BB', true},
      {"other !", U'!', true},        {"ideographic full stop", U'\u3002', true},
      {"apostrophe", U'\'', true},    {"letter", U'a', false},
      {"digit", U'7', false},         {"dollar (Sc)", U'$', false},
      {"plus (Sm)", U'+', false},     {"han", U'\u4E2D', false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_punctuation(c.c), c.punct) << c.name;
}

// The three name rules side by side: a few characters per general category that decide
// them. Nick (also the painted @name), configured room name, and the mention scan's run.
TEST(NameRules, Table) {
  struct Case {
    const char* name;
    char32_t c;
    bool nick;
    bool room;
    bool mention;
  };
  // Reading across the rows: nick accepts letters of every case, decimal digits, and ASCII
  // underscore and hyphen. Room names follow the same rule but refuse uppercase (Lu), so A and
  // capital Zhe give false. The mention run accepts everything except whitespace (tab included)
  // and punctuation other than ASCII _ and -, so marks, symbols, escape and unassigned code points
  // continue a mention.
  const Case cases[] = {
      {"Lu A", U'A', true, false, true},
      {"Lu capital Cyrillic", U'\u0416', true, false, true},
      {"Ll a", U'a', true, true, true},
      {"Lt dz digraph", U'\u01C5', true, true, true},
      {"Lm modifier h", U'\u02B0', true, true, true},
      {"Lo han", U'\u4E2D', true, true, true},
      {"Nd 7", U'7', true, true, true},
      {"Nd Arabic-Indic three", U'\u0663', true, true, true},
      {"Pc _", U'_', true, true, true},
      {"Pd -", U'-', true, true, true},
      {"Pc undertie", U'\u203F', false, false, false},
      {"Pd hyphen", U'\u2010', false, false, false},
      {"Ps (", U'(', false, false, false},
      {"Pe )", U')', false, false, false},
      {"Pi «", U'\u00AB', false, false, false},
      {"Pf »", U'\u00BB', false, false, false},
      {"Po !", U'!', false, false, false},
      {"Po @", U'@', false, false, false},
      {"Po ideographic full stop", U'\u3002', false, false, false},
      {"Mn combining dot above", U'\u0307', false, false, true},
      {"Mc", U'\u0903', false, false, true},
      {"Nl roman three", U'\u2162', false, false, true},
      {"No superscript two", U'\u00B2', false, false, true},
      {"Sc $", U'$', false, false, true},
      {"Sm +", U'+', false, false, true},
      {"Sk ^", U'^', false, false, true},
      {"So emoji", U'\U0001F600', false, false, true},
      {"So replacement", U'\uFFFD', false, false, true},
      {"Zs space", U' ', false, false, false},
      {"Zs no-break space", U'\u00A0', false, false, false},
      {"Zs ideographic space", U'\u3000', false, false, false},
      {"Zl line separator", U'\u2028', false, false, false},
      {"Cc tab (White_Space)", U'\t', false, false, false},
      {"Cc escape", U'\x1B', false, false, true},
      {"Cf zero-width space", U'\u200B', false, false, true},
      {"Co private use", U'\uE000', false, false, true},
      {"Cn unassigned", U'\u0378', false, false, true},
  };
  // All three predicates are checked on every row, so a change to one rule shows up beside the
  // other two.
  for (const Case& c : cases) {
    EXPECT_EQ(is_nick_char(c.c), c.nick) << c.name;
    EXPECT_EQ(is_room_name_char(c.c), c.room) << c.name;
    EXPECT_EQ(is_mention_char(c.c), c.mention) << c.name;
  }
}

// U+1F3F4 with the tags of the Scotland flag.
const std::string kFlag = "\xF0\x9F\x8F\xB4";
const std::string kTags =
    "\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3"
    "\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF";
// These are the same four bytes as the first tag in kTags; appending them after the complete
// sequence shows that tags past its end are dropped.
const std::string kTagG = "\xF3\xA0\x81\xA7";

// A tab becomes a space and other controls are removed outright. Ill-formed bytes, zero-width
// space and bidi overrides are dropped, while ZWJ sequences are kept. Tag characters survive only
// right after the flag base, even when a removed control sits between them.
TEST(SanitizeText, Cases) {
  struct Case {
    const char* name;
    std::string in;
    // cap limits the kept code points, counted before trimming. For "  hello" with cap 4, the two
    // spaces plus h and e fill it, and trimming then leaves "he". In tags_count_toward_cap, cap 3
    // keeps the flag and two tags.
    std::uint64_t cap;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", 10, ""},
      {"tab_between_words", "a\tb", 10, "a b"},
      {"tabs_trimmed", "\ta b\t", 10, "a b"},
      {"lf_removed", "a\nb", 10, "ab"},
      {"cr_esc_removed", "a\r\x1b[31mb", 10, "a[31mb"},
      {"cap_counts_leading_spaces", "  hello", 4, "he"},
      {"cap_exact", "hello", 5, "hello"},
      {"trim_unicode_spaces", "\xE3\x80\x80hi\xC2\xA0", 10, "hi"},
      {"only_refused_and_space", " \x01\xE2\x80\x8B ", 10, ""},
      {"zwj_kept", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", 10,
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"zwsp_removed",
       "a\xE2\x80\x8B"
       "b",
       10, "ab"},
      {"ill_formed_dropped",
       "a\xFF"
       "b",
       10, "ab"},
      {"subdivision_flag_kept", kFlag + kTags, 10, kFlag + kTags},
      {"tags_elsewhere_dropped", "a" + kTags, 10, "a"},
      {"tags_after_cancel_dropped", kFlag + kTags + kTagG, 10, kFlag + kTags},
      {"refused_between_flag_and_tags", kFlag + "\x01" + kTags, 10, kFlag + kTags},
      {"tags_count_toward_cap", kFlag + kTags, 3, kFlag + kTagG + "\xF3\xA0\x81\xA2"},
      {"bidi_override_removed",
       "a\xE2\x80\xAE"
       "b",
       10, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in, c.cap), c.out) << c.name;
}

// Below one second the text is whole milliseconds, truncated (1.5 ms gives 1ms, 0.5 ms gives 0s).
// From one second on the nanoseconds are ignored. Hours never roll over into days: 90061 s is
// 25h1m1s.
TEST(FormatDuration, Table) {
  struct Case {
    std::uint64_t s;
    std::uint32_t ns;
    const char* out;
  };
  const Case cases[] = {
      {0, 0, "0s"},           {0, 500'000, "0s"},  {0, 1'500'000, "1ms"}, {0, 999'000'000, "999ms"},
      {1, 500'000'000, "1s"}, {59, 0, "59s"},      {60, 0, "1m0s"},       {3599, 0, "59m59s"},
      {3600, 0, "1h0m0s"},    {3605, 0, "1h0m5s"}, {86400, 0, "24h0m0s"}, {90061, 0, "25h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.s, c.ns), c.out) << c.s << "s " << c.ns;
}

// A whole number of hours or of minutes gives the unit-word pair; 3660 s is not whole hours, so it
// becomes 61 minutes. Any other value, or a second argument of 1 with 3600, gives the
// format_duration text in both halves.
TEST(DurationLabel, PrefersWholeUnits) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(duration_label(7200), P("2 小时", "2h"));
  EXPECT_EQ(duration_label(600), P("10 分钟", "10m"));
  EXPECT_EQ(duration_label(3600 + 60), P("61 分钟", "61m"));
  EXPECT_EQ(duration_label(90), P("1m30s", "1m30s"));
  EXPECT_EQ(duration_label(0), P("0s", "0s"));
  EXPECT_EQ(duration_label(3600, 1), P("1h0m0s", "1h0m0s"));
}

// The halves are joined by a space, a middle dot and a space.
TEST(JoinBilingual, MiddleDot) {
  EXPECT_EQ(join_bilingual("被管理员踢出", "kicked by admin"), "被管理员踢出 · kicked by admin");
}

}  // namespace
}  // namespace kestro::chat

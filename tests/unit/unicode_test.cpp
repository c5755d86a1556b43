/*
 * Tests the UTF-8 and character-property helpers: decoding one scalar at a time with U+FFFD for
 * ill-formed bytes, encoding, validation and repair, counting, general categories and flags,
 * lower-casing, white-space trimming and display width. Most tests are tables of byte strings with
 * expected results. decode_all drives decode_utf8 through its advancing position. Several tests
 * check that two functions agree, such as is_valid_utf8 with to_valid_utf8 and
 * lowers_ascii_bytewise with to_lower.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::core {
namespace {

// The loop ends only because decode_utf8 moves pos forward on every call, including on bad bytes
// and on a sequence cut off at the end of the input.
std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(decode_utf8(s, pos));
  return out;
}

// A short name so that the expected vectors in the tables below stay readable.
constexpr char32_t R = kReplacementChar;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<char32_t> chars;
};

// Truncated rows give one replacement for the whole cut sequence. The bad-lead, overlong,
// surrogate and past-max rows give one replacement per byte, so their vectors are as long as their
// byte strings.
TEST(DecodeUtf8, Sequences) {
  const std::vector<DecodeCase> cases = {
      {"ascii", "aZ~", {U'a', U'Z', U'~'}},
      {"two_three_four_bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", {0xE9, 0x4E2D, 0x1F600}},
      {"lone_continuation",
       "\x80"
       "a",
       {R, U'a'}},
      {"bad_lead_c0", "\xC0\xAF", {R, R}},
      {"bad_lead_f5", "\xF5\x80", {R, R}},
      {"overlong_three", "\xE0\x80\xAF", {R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"past_max", "\xF4\x90\x80\x80", {R, R, R, R}},
      // A truncated sequence is one maximal subpart: one U+FFFD, then what follows.
      {"truncated_three",
       "\xE4\xB8"
       "a",
       {R, U'a'}},
      {"truncated_four",
       "\xF0\x9F\x98"
       "a",
       {R, U'a'}},
      {"truncated_at_end", "a\xF0\x9F", {U'a', R}},
      {"max_scalar", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
  };
  // The case name is streamed out so that a failing row can be identified within the single test.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.chars) << c.name;
}

TEST(AppendUtf8, RoundTripAndInvalid) {
  std::string s;
  // Encodes one, two, three and four byte scalars, and appends them to the same string.
  for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x4E2D}, char32_t{0x1F600}}) append_utf8(s, c);
  EXPECT_EQ(s, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  std::string bad;
  // Surrogates and values above the last scalar are not encoded as given; each call appends one
  // U+FFFD instead.
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ToValidUtf8, ReplacesOnlyBrokenParts) {
  // An already valid U+FFFD in the input is kept unchanged and is not treated as damage.
  EXPECT_EQ(to_valid_utf8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("a\xE4\xB8"
                          "b\xFF"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A 4-byte sequence cut after three bytes is as long as a real U+FFFD.
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // The cut sequence is replaced in the middle of a string without consuming the y that follows
  // it.
  EXPECT_EQ(to_valid_utf8("x\xF0\x9F\x98y"), "x\xEF\xBF\xBDy");
}

TEST(IsValidUtf8, AgreesWithToValidUtf8) {
  for (const std::string s :
       {"", "plain", "ok \xEF\xBF\xBD", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xE4\xB8", "\xFF",
        "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "x\xF0\x9F\x98y", "\xF4\x8F\xBF\xBF"}) {
    // This checks that a string is valid exactly when repairing it changes nothing, across valid,
    // truncated, overlong, surrogate and out-of-range samples.
    EXPECT_EQ(is_valid_utf8(s), to_valid_utf8(s) == s) << s;
  }
  EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD"));
  EXPECT_FALSE(is_valid_utf8("ok\x80"));
}

TEST(CountChars, Scalars) {
  EXPECT_EQ(count_chars(""), 0u);
  // Ten bytes make four scalars, so the count is of scalars, not bytes.
  EXPECT_EQ(count_chars("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
}

TEST(Properties, CategoriesAndFlags) {
  EXPECT_EQ(general_category(U'A'), GeneralCategory::Lu);
  EXPECT_EQ(general_category(U'a'), GeneralCategory::Ll);
  EXPECT_EQ(general_category(0x4E2D), GeneralCategory::Lo);
  EXPECT_EQ(general_category(0x0301), GeneralCategory::Mn);
  EXPECT_EQ(general_category(0x200B), GeneralCategory::Cf);
  EXPECT_EQ(general_category(0x00A0), GeneralCategory::Zs);
  EXPECT_EQ(general_category(0x2028), GeneralCategory::Zl);
  EXPECT_EQ(general_category(0xE000), GeneralCategory::Co);
  EXPECT_EQ(general_category(0x0378), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x0007), GeneralCategory::Cc);
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(U'\t'));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));
  EXPECT_TRUE(is_grapheme_extend(0x0301));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
}

// The claim behind the function, for every character this ICU knows: exactly those whose
// lower-case mapping holds an ASCII byte make it false.
TEST(LowersAsciiBytewise, MatchesToLowerForEveryCharacter) {
  // The loop covers every non-surrogate scalar above ASCII, which is about 1.1 million to_lower
  // calls. ASSERT stops at the first mismatch so the output is not flooded.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    const std::string lower = to_lower(s);
    const bool has_ascii = std::any_of(lower.begin(), lower.end(),
                                       [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    ASSERT_EQ(lowers_ascii_bytewise(s), !has_ascii) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // The two lone bytes, separated by a space, are each ill-formed and do not combine, so the
  // string still lowers bytewise.
  EXPECT_TRUE(lowers_ascii_bytewise("plain ASCII and 中文 \xC4 \xB0"));
  // Joined, they form the character whose lower case holds an ASCII i (see the ToLower test), so
  // the function reports false.
  EXPECT_FALSE(lowers_ascii_bytewise("x\xC4\xB0"));
}

TEST(ToLower, FullMapping) {
  EXPECT_EQ(to_lower("HeLLo"), "hello");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ -> i + dot
  // The ill-formed byte comes out as U+FFFD, so to_lower also repairs its input.
  EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
  // The explicit length of 9 keeps the embedded NUL. Only A through Z change, and the neighbours @
  // [ ` { are left as they are.
  EXPECT_EQ(to_lower(std::string_view("A\x01Z@[`{\0~", 9)), std::string_view("a\x01z@[`{\0~", 9));
  EXPECT_EQ(to_lower(""), "");
}

TEST(TrimWhiteSpace, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only_blanks", " \t\r\n", ""},
      {"ascii_both_ends", "  a b  ", "a b"},
      {"inner_kept", "a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
      {"nbsp_and_ideographic", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"nel_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"zwsp_is_not_white_space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"ill_formed_kept", " \xFF ", "\xFF"},
      {"cut_sequence_kept", "x \xE3\x80", "x \xE3\x80"},
  };
  // Trimming touches only the two ends. Ill-formed bytes, cut sequences and zero-width space are
  // never counted as white space.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.name;
}

TEST(CharWidth, Table) {
  struct Case {
    const char* name;
    char32_t c;
    unsigned width;
  };
  const Case cases[] = {
      {"nul", 0x00, 0},
      {"tab", 0x09, 0},
      {"esc", 0x1B, 0},
      {"space", 0x20, 1},
      {"tilde", 0x7E, 1},
      {"del", 0x7F, 0},
      {"c1", 0x9B, 0},
      {"nbsp", 0xA0, 1},
      {"soft_hyphen", 0xAD, 0},
      {"middle_dot", 0xB7, 1},
      {"combining_acute", 0x301, 0},
      {"zwsp", 0x200B, 0},
      {"zwnj", 0x200C, 0},
      {"zwj", 0x200D, 0},
      {"ellipsis", 0x2026, 1},
      {"arrow", 0x2192, 1},
      {"box", 0x2500, 1},
      {"square", 0x25A0, 1},
      {"cjk", 0x4E2D, 2},
      {"ideographic_comma", 0x3001, 2},
      {"hangul_syllable", 0xAC00, 2},
      {"hangul_lead", 0x1100, 2},
      {"hangul_vowel", 0x1161, 0},
      {"hangul_final", 0x11A8, 0},
      {"hangul_ext_b", 0xD7B0, 0},
      {"fullwidth_a", 0xFF21, 2},
      {"vs16", 0xFE0F, 0},
      {"bom", 0xFEFF, 0},
      {"replacement", 0xFFFD, 1},
      {"emoji", 0x1F600, 2},
      {"skin_tone", 0x1F3FB, 2},
      {"flag_black", 0x1F3F4, 2},
      {"tag", 0xE0067, 0},
      {"cjk_ext_b", 0x20000, 2},
      {"vs_supplement", 0xE0100, 0},
  };
  // Control, format, combining and Hangul medial or final jamo give 0. Most other characters give
  // 1, and wide East Asian characters and emoji give 2.
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << c.name;
}

}  // namespace
}  // namespace kestro::core

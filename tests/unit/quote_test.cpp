#include "core/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::core {
namespace {

TEST(QuoteText, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The nul case gives its input an explicit length of three, since a plain literal would end at
  // the embedded zero.
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain_name", "alice_01-x", "\"alice_01-x\""},
      {"space_kept", "a b", "\"a b\""},
      {"double_quote", "a\"b", "\"a\\\"b\""},
      {"single_quote_kept", "it's", "\"it's\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"cr_lf", "\r\n", "\"\\r\\n\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"esc", "\x1b[", "\"\\u{1b}[\""},
      {"nbsp",
       "a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},
      {"chinese_unchanged", "中文", "\"中文\""},
      {"emoji_unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"vs16", "\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},
      {"zwj", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "\"\xF0\x9F\x91\xA8\\u{200d}\xF0\x9F\x92\xBB\""},
      {"combining_mark", "e\xCC\x81", "\"e\\u{301}\""},
      {"line_separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"private_use", "\xEE\x80\x80", "\"\\u{e000}\""},
      {"unassigned", "\xCD\xB8", "\"\\u{378}\""},
      {"tag", "\xF3\xA0\x81\xA7", "\"\\u{e0067}\""},
      {"ill_formed", "a\xFF", "\"a\xEF\xBF\xBD\""},
      {"truncated_four_byte", "a\xF0\x9F\x98", "\"a\xEF\xBF\xBD\""},
      {"real_replacement_char", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  // Streaming the name labels each failing expectation, so one run reports every mismatching case.
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace kestro::core

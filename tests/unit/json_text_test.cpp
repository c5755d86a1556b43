#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestro::core {
namespace {

TEST(AppendJsonString, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named_controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other_controls_lower_hex", std::string_view("\x00\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"del_raw", "\x7f", "\"\x7f\""},
      {"non_ascii_raw", "\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},
  };
  for (const auto& c : cases) {
    // Output starts as "x", so the test proves the call appends rather than replaces.
    std::string out = "x";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.name;
  }
}

}  // namespace
}  // namespace kestro::core

// Fuzz target for the text every client sends: UTF-8 decoding, sanitize_text, quote_text
// and the display toolkit (width, wrap, truncate). Input: cap, width and ellipsis bytes,
// then the text.
#include "ui/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/text_rules.h"
#include "core/quote.h"
#include "core/unicode.h"
#include "fuzz_check.h"

using kestro::fuzz::is_valid_utf8;

namespace {

void check_decoding(std::string_view text) {
  std::size_t pos = 0;
  std::string again;
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t c = kestro::core::decode_utf8(text, pos);
    FUZZ_CHECK(pos > before && pos <= text.size());
    FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    // A well-formed sequence is exactly what decodes to something other than U+FFFD
    // (U+FFFD itself aside).
    const std::string_view piece = text.substr(before, pos - before);
    if (c != kestro::core::kReplacementChar) FUZZ_CHECK(is_valid_utf8(piece));
    kestro::core::append_utf8(again, c);
  }
  const std::string valid = kestro::core::to_valid_utf8(text);
  FUZZ_CHECK(valid == again);
  FUZZ_CHECK(is_valid_utf8(valid));
  if (is_valid_utf8(text)) FUZZ_CHECK(valid == text);
  (void)kestro::core::to_lower(text);
}

void check_sanitize(std::string_view text, std::uint64_t cap) {
  const std::string s = kestro::chat::sanitize_text(text, cap);
  FUZZ_CHECK(is_valid_utf8(s));
  FUZZ_CHECK(kestro::core::count_chars(s) <= cap);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = kestro::core::decode_utf8(s, pos);
    FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));  // no C0 or C1 control, no DEL
    FUZZ_CHECK(c != kestro::core::kReplacementChar);
  }
  if (!s.empty()) {
    std::size_t p = 0;
    FUZZ_CHECK(!kestro::core::is_white_space(kestro::core::decode_utf8(s, p)));
  }
  // Filtering twice changes nothing more.
  FUZZ_CHECK(kestro::chat::sanitize_text(s, cap) == s);
}

void check_quote(std::string_view text) {
  const std::string q = kestro::core::quote_text(text);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(is_valid_utf8(q));
  // Inside the quotes: no bare quote, every backslash starts an escape, no control.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(b != '"');
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    if (b == '\\') {
      FUZZ_CHECK(i + 2 < q.size());
      ++i;
    }
  }
}

void check_display(std::string_view text, std::size_t width, std::string_view ellipsis) {
  using namespace kestro::ui;
  const std::size_t total = display_width(text);

  const auto lines = wrap_text(text, width);
  FUZZ_CHECK(!lines.empty());
  std::size_t wrapped = 0;
  for (const auto& l : lines) wrapped += l.size();
  FUZZ_CHECK(wrapped <= text.size());  // only break spaces are dropped

  const std::string cut = truncate_to_width(text, width, ellipsis);
  if (total <= width) FUZZ_CHECK(cut == text);
  if (width >= display_width(ellipsis)) FUZZ_CHECK(display_width(cut) <= width);

  (void)active_style(text, "\x1b[0;32m");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kEllipses[] = {"…", "...", "", "›"};
  kestro::fuzz::Bytes in(data, size);
  const std::uint64_t cap = in.byte();
  const std::size_t width = in.byte() % 100;
  const std::string_view ellipsis = kEllipses[in.byte() % 4];
  const std::string_view text = in.rest();

  check_decoding(text);
  check_sanitize(text, cap);
  check_quote(text);
  check_display(text, width, ellipsis);
  return 0;
}

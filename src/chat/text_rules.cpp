// The user-text filter (is_printable, sanitize_text), the name character rules and the
// duration texts.
// Quoting lives in core/quote.cpp because log lines need it too.
#include "chat/text_rules.h"

#include <string>

#include "core/unicode.h"

namespace kestro::chat {
namespace {

// The tag block U+E0020–U+E007F; U+E007F is the cancel tag that ends a flag sequence in
// sanitize_text.
bool is_tag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

using G = core::GeneralCategory;

bool is_letter_or_digit(G g) {
  return g == G::Lu || g == G::Ll || g == G::Lt || g == G::Lm || g == G::Lo || g == G::Nd;
}

}  // namespace

bool is_punctuation(char32_t c) {
  const G g = core::general_category(c);
  return g == G::Pc || g == G::Pd || g == G::Ps || g == G::Pe || g == G::Pi || g == G::Pf ||
         g == G::Po;
}

bool is_nick_char(char32_t c) {
  return c == U'_' || c == U'-' || is_letter_or_digit(core::general_category(c));
}

bool is_room_name_char(char32_t c) { return is_nick_char(c) && core::general_category(c) != G::Lu; }

bool is_mention_char(char32_t c) {
  if (c == U'@' || core::is_white_space(c)) return false;
  return !is_punctuation(c) || c == U'_' || c == U'-';
}

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Bidirectional controls could reorder other people's text on screen.
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == core::kReplacementChar) {
    return false;
  }
  // U+200C and U+200D are format characters (Cf) and would fail the last check, so they are let
  // through first. Tag characters are let through here too, and sanitize_text drops those outside
  // a flag.
  if (c == 0x200C || c == 0x200D) return true;  // emoji sequences and scripts need them
  if (is_tag(c)) return true;
  return core::general_category(c) != core::GeneralCategory::Cf;
}

std::string sanitize_text(std::string_view text, std::uint64_t cap) {
  std::string out;
  out.reserve(text.size());
  std::uint64_t count = 0;
  bool in_flag = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = core::decode_utf8(text, pos);
    if (c == U'\t') c = U' ';
    // A dropped character leaves in_flag unchanged. in_flag turns on at U+1F3F4, stays on across
    // tags, and ends at the cancel tag or at any other kept character, so a black flag with tags
    // and U+E007F survives while a stray tag is dropped.
    if (!is_printable(c) || (!in_flag && is_tag(c))) continue;
    if (is_tag(c)) {
      in_flag = c != 0xE007F;
    } else {
      in_flag = c == 0x1F3F4;
    }
    if (count >= cap) break;
    core::append_utf8(out, c);
    ++count;
  }
  // Trim White_Space at both ends, after the cap.
  return std::string(core::trim_white_space(out));
}

// Once seconds are above zero the nanos are ignored; minutes appear from 60 s up, and always once
// hours do: 3605 gives "1h0m5s", 65 gives "1m5s", and 0 s with 1,500,000 ns gives "1ms".
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
  if (seconds == 0) {
    if (nanos >= 1'000'000) return std::to_string(nanos / 1'000'000) + "ms";
    return "0s";
  }
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = (seconds % 3600) / 60;
  const std::uint64_t s = seconds % 60;
  std::string out;
  if (seconds >= 3600) out += std::to_string(h) + "h";
  if (seconds >= 3600 || seconds % 3600 >= 60) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

// Whole hours are tried before whole minutes: 7200 gives "2 小时"/"2h", 5400 gives "90 分钟"/"90m",
// and 90 gives "1m30s" in both languages.
std::pair<std::string, std::string> duration_label(std::uint64_t seconds, std::uint32_t nanos) {
  if (nanos == 0 && seconds >= 3600 && seconds % 3600 == 0) {
    const std::string n = std::to_string(seconds / 3600);
    return {n + " 小时", n + "h"};
  }
  if (nanos == 0 && seconds >= 60 && seconds % 60 == 0) {
    const std::string n = std::to_string(seconds / 60);
    return {n + " 分钟", n + "m"};
  }
  std::string d = format_duration(seconds, nanos);
  return {d, d};
}

std::string join_bilingual(std::string_view zh, std::string_view en) {
  std::string out;
  // Four extra bytes: the two spaces plus the two UTF-8 bytes of U+00B7.
  out.reserve(zh.size() + en.size() + 4);
  out.append(zh);
  out.append(" \u00B7 ");
  out.append(en);
  return out;
}

}  // namespace kestro::chat

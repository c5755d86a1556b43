// What user text may contain, which characters make up names, how text is capped and
// trimmed, and how durations are written for people. Pure functions shared by the hub, the front
// ends and start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/quote.h"

namespace kestro::chat {

using core::quote_text;

// True when the character may be typed, shown or stored.
bool is_printable(char32_t c);

// True for the punctuation categories Pc, Pd, Ps, Pe, Pi, Pf and Po.
bool is_punctuation(char32_t c);

// The three name rules differ on purpose; each place that reads a name calls its own.

// A character of a nick, and of an @name the screen paints: a letter (Lu, Ll, Lt, Lm, Lo),
// a decimal digit (Nd), "_" or "-".
bool is_nick_char(char32_t c);

// A character of a configured room name: as for a nick, but no upper-case letter (Lu).
// Names are checked after lower-casing, so what is left in Lu has no lower-case form.
bool is_room_name_char(char32_t c);

// A character the hub's mention scan reads after "@": anything but "@", White_Space and
// punctuation other than "_" and "-". Wider than a nick's: the run is matched by prefix
// against the lower-cased nicks, whose lower-casing may hold marks (U+0130 gives one).
bool is_mention_char(char32_t c);

// The one filter for user text: TAB as space, refused characters dropped, tag characters
// kept only in a flag sequence after U+1F3F4, at most `cap` characters, White_Space
// trimmed at both ends (after the cap). Ill-formed UTF-8 decodes as U+FFFD, which is refused.
std::string sanitize_text(std::string_view text, std::uint64_t cap);

// "1h0m5s", "10m0s", "30s", "1ms" below a second, "0s" for zero.
std::string format_duration(std::uint64_t seconds, std::uint32_t nanos = 0);

// (Chinese, English): "2 小时"/"2h", "10 分钟"/"10m", else format_duration twice.
std::pair<std::string, std::string> duration_label(std::uint64_t seconds, std::uint32_t nanos = 0);

// "{zh} · {en}".
std::string join_bilingual(std::string_view zh, std::string_view en);

}  // namespace kestro::chat

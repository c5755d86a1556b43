// Pure helpers of the administrator commands: who a ban disconnects, the /bans lines and
// the optional count after a nick. The commands themselves are one handler each (admin.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/hub_state.h"
#include "core/clock.h"

namespace kestro::chat {

// Every session whose addr_key equals `key` byte for byte and that is not an
// administrator, in the map's iteration order.
std::vector<SessionId> ban_targets(const std::unordered_map<SessionId, Session>& sessions,
                                   std::string_view key);

// One line per (key, end), in the given order: "  {id}   {time left}", the id being the
// first 8 characters of the key and the time left rounded to the nearest minute
// (halves up, ended bans as 0) and written with format_duration.
std::vector<std::string> ban_list_lines(
    const std::vector<std::pair<std::string_view, core::UtcTime>>& bans, core::UtcTime now);

// The signed decimal count at the start of `text` (after leading White_Space): an ASCII
// digit, "+" or "-" followed by the digits right after it. nullopt for no digits, a lone
// sign, or a value outside 64 bits. "30min" gives 30, "-5" gives -5, "abc" nothing.
std::optional<std::int64_t> parse_count(std::string_view text);

// The longest /mute or /ban: a century. Larger counts are capped to it, which keeps every
// end inside the clocks' ranges (the UTC date-time ends in 2262).
inline constexpr std::int64_t kMaxPenaltyMinutes = 100LL * 365 * 24 * 60;

}  // namespace kestro::chat

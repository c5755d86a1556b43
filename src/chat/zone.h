// Display time zones: the Zone value a session carries, /tz parsing, display names and
// local times with their labels. Stored times stay UTC; only display uses a Zone.
#pragma once

#include <cstdint>

namespace kestro::chat {

// A small value type, copied freely into sessions, views and formatter views.
struct Zone {
  enum class Kind : std::uint8_t { Utc, Local, Fixed, Named };
  Kind kind = Kind::Local;
  std::int32_t fixed_offset = 0;  // Fixed: seconds east of UTC
  std::uint32_t named_index = 0;  // Named: index in the time-zone database's name list

  friend bool operator==(const Zone&, const Zone&) = default;
};

}  // namespace kestro::chat

// What a room is told about one of its members: the arrival and the ways of leaving.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestro::chat {

enum class RoomEvent : std::uint8_t {
  Joined,              // join_room, to the new room
  LeftForAnotherRoom,  // join_room, to the old room
  Left,                // a normal quit, and the shutdown
  TimedOut,            // the idle sweep
  Kicked,              // /kick, and /ban of a Tor user
  Banned,              // /ban
};

// The fixed texts of an event line: the English text is the whole English line (what
// bots see too); the Chinese one follows the nick and a space.
struct RoomEventText {
  std::string_view zh;
  std::string_view en;
  bool summarisable;  // a crowded room counts it instead of posting it
};

RoomEventText room_event_text(RoomEvent event);

}  // namespace kestro::chat

// The built-in rooms and the default rules of ChatConfig.
#include "chat/config.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kestro::chat {

// A fresh vector is built on each call; "general" comes first because the first room is the lobby.
std::vector<RoomSpec> builtin_rooms() {
  return {
      {"general", "大厅 · 什么都可以聊", "Lobby · anything goes"},
      {"chinese", "中文频道", "Chinese channel"},
      {"english", "英文频道", "English channel"},
      {"technology", "编程、Linux、网络、安全", "Programming, Linux, networks, security"},
      {"anonymous", "随便聊", "Off-topic"},
  };
}

// The record is taken by value, and only fields left at zero are replaced; a non-zero value passes
// through unchanged.
ChatConfig apply_defaults(ChatConfig c) {
  using std::chrono::seconds;
  // Order matters only for private_history, which follows history.
  if (c.rooms.empty()) c.rooms = builtin_rooms();
  if (c.history == 0) c.history = 500;
  if (c.history_ttl == core::Duration::zero()) c.history_ttl = seconds(86400);
  // This reads history after its own default: history 0 becomes 500, which gives 100 here, while
  // history 40 gives 40.
  if (c.private_history == 0) c.private_history = std::min<std::uint64_t>(c.history, 100);
  if (c.max_len == 0) c.max_len = 500;
  if (c.max_clients == 0) c.max_clients = 1000;
  if (c.max_per_ip == 0) c.max_per_ip = 3;
  if (c.conn_per_min == 0) c.conn_per_min = 10;
  // Negative values are replaced as well, because the test is "<= 0" and not "== 0".
  if (c.msg_burst <= 0) c.msg_burst = 5.0;  // NaN compares false and stays
  if (c.msg_rate <= 0) c.msg_rate = 1.0;
  if (c.nick_hold == core::Duration::zero()) c.nick_hold = seconds(600);
  if (c.rename_cooldown == core::Duration::zero()) c.rename_cooldown = seconds(20);
  if (c.max_private_rooms == 0) c.max_private_rooms = 500;
  // Only exactly 0 is replaced here; a negative value is kept, since it means never summarise.
  if (c.quiet_above == 0) c.quiet_above = 20;
  if (c.onion_max_sessions == 0) c.onion_max_sessions = 300;
  if (c.onion_conn_per_min == 0) c.onion_conn_per_min = 120;
  return c;
}

}  // namespace kestro::chat

// The hub's configuration record and its defaults. Start-up fills it from the options;
// Hub::make applies the defaults once and the record never changes afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"

namespace kestro::chat {

// One configured public room. Rooms from the option carry one topic in topic_zh.
struct RoomSpec {
  std::string name;
  std::string topic_zh;
  std::string topic_en;  // may be empty
};

// Integer fields arrive non-negative (start-up clamps negative options to 0); 0 (or a zero
// duration) asks for the default where a default exists. quiet_above and the two
// floating-point fields arrive as typed.
struct ChatConfig {
  std::vector<RoomSpec> rooms;           // public rooms, first = lobby; empty -> built-in five
  std::vector<std::string> motd;         // message-of-the-day lines
  core::Duration history_ttl{0};         // 0 -> 86400 s; a non-zero sub-second value stays
  core::Duration rename_cooldown{0};     // 0 -> 20 s
  core::Duration idle_timeout{0};        // terminal sessions; 0 = never
  core::Duration bot_idle_timeout{0};    // bot sessions; 0 = never
  core::Duration nick_hold{0};           // 0 -> 600 s
  std::uint64_t history = 0;             // per public room; 0 -> 500
  std::uint64_t private_history = 0;     // per private room; 0 -> min(history, 100)
  std::uint64_t max_len = 0;             // characters per post; 0 -> 500
  std::uint64_t max_clients = 0;         // 0 -> 1000
  std::uint64_t max_per_ip = 0;          // sessions per address key; 0 -> 3
  std::uint64_t conn_per_min = 0;        // accepted connects per key per 60 s; 0 -> 10
  double msg_burst = 0;                  // flood bucket size; <= 0 -> 5.0 (NaN stays)
  double msg_rate = 0;                   // refill per second; <= 0 -> 1.0 (NaN stays)
  std::uint64_t max_private_rooms = 0;   // 0 -> 500
  std::uint64_t onion_max_sessions = 0;  // max_per_ip of the key "onion"; 0 -> 300
  std::uint64_t onion_conn_per_min = 0;  // conn_per_min of the key "onion"; 0 -> 120
  std::int64_t quiet_above = 0;          // exactly 0 -> 20; negative = never summarise
  bool ban_file_enabled = false;         // shown by /privacy
  bool onion_enabled = false;            // shown by /privacy
  bool tor_exits = false;                // shown by /privacy
};

// The five built-in rooms, "general" (the lobby) first.
std::vector<RoomSpec> builtin_rooms();

// The record with every default rule applied, in the fixed order (private_history after
// history). Cannot fail. Hub::make calls it; exposed for start-up and tests.
ChatConfig apply_defaults(ChatConfig config);

}  // namespace kestro::chat

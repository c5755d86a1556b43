// Program start-up: from the command line to the exit status. Reads the options, checks
// the room list and the message-of-the-day file, builds the hub's and the network side's
// configuration, runs serve on the runtime and shuts the runtime down.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/flags.h"
#include "chat/config.h"
#include "server/config.h"

namespace kestro::app {

// Message-of-the-day lines are cut to this many characters.
inline constexpr std::uint64_t kMotdLineCap = 200;

// The rooms option: the list of rooms (empty for a blank text, meaning the built-in
// rooms), or the error text "invalid room name {}" / "duplicate room {}".
std::variant<std::vector<chat::RoomSpec>, std::string> parse_rooms(std::string_view text);

// One line of the message-of-the-day file as shown.
std::string motd_lines(std::string_view line);

// The whole file: trailing LFs removed, split at LF, each piece through motd_lines. The
// error is the display text of the failure (unreadable, or not UTF-8).
std::variant<std::vector<std::string>, std::string> read_motd(const std::filesystem::path& path);

// The alt-addr option: pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> split_alt_addrs(std::string_view text);

// A duration option as the hub counts time; past the largest nanosecond count it saturates.
std::chrono::nanoseconds to_duration(FlagDuration d);

// The hub's record from the parsed options, the checked rooms and the motd lines.
chat::ChatConfig build_chat_config(const Flags& flags, std::vector<chat::RoomSpec> rooms,
                                   std::vector<std::string> motd);

// The network side's record; `max_clients` is the hub's value after its defaults.
server::ServerConfig build_server_config(const Flags& flags, std::uint64_t max_clients);

// main without the program name; returns the exit status (0, 1 or 2).
int run(std::span<const std::string> args);

}  // namespace kestro::app

// The chat commands as one table: each entry holds a command's names, whether only
// administrators may use it, its help rows, how Tab completes it and its handler. The
// dispatcher (dispatch.cpp), /help (help.cpp) and the full-screen completion list are all
// read from it. Adding a command: an entry here (commands.cpp), its handler and a test.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/help.h"
#include "chat/hub.h"

namespace kestro::chat {

struct CommandContext;  // command_context.h: what a handler works on
using CommandHandler = void (*)(CommandContext&);

// How Tab offers a command at the line start: not at all, as "/name", or as "/name "
// (it takes an argument). The first name is the one offered.
enum class Completion : std::uint8_t { None, Bare, WithArgument };

struct Command {
  // Lower-cased, 1 to 9 bytes each; unused slots stay empty. No names: a help row only.
  std::array<std::string_view, 5> names{};
  CommandHandler run = nullptr;  // null: nothing to run, only `result`
  InputResult result{};
  bool admin_only = false;
  Completion completion = Completion::None;
  HelpRow heading{};  // full help: a section heading shown before this entry's row
  HelpRow help{};     // full help row; an empty command column means none
  HelpRow brief{};    // short help row; likewise
};

// Every entry, in full-help order; the administrator entries come last.
std::span<const Command> commands();

// The entry with this lower-cased name, or null (also for an empty name or one longer
// than 9 bytes).
const Command* find_command(std::string_view name);

// What Tab completes at the line start, in table order.
std::vector<std::string> completion_words();

}  // namespace kestro::chat

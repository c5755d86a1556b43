// /help: the short and the full table, both read from the command table, and their layout.
#include "chat/help.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chat/command_context.h"
#include "chat/commands.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

// The short help's commands, in the order a newcomer needs them.
constexpr std::string_view kEveryday[] = {"rooms", "join",  "msg",  "nick",
                                          "who",   "theme", "quit", "help"};

// The help table's own width rule (not the terminal's): these blocks count two columns.
bool is_wide_for_help(char32_t c) {
  // Both ends of each range count: U+4E2D lies in 0x2E80–0xA4CF and takes two columns, while
  // U+00E9 takes one.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6);
}

// The full help rows of the entries with this admin_only, headings before their entry.
std::vector<HelpRow> full_rows(bool admin) {
  std::vector<HelpRow> rows;
  // Walks the table in its own order, so each heading lands just before the entry that carries it;
  // an entry with an empty heading zh or an empty help command adds nothing for that part.
  for (const Command& c : commands()) {
    if (c.admin_only != admin) continue;
    if (!c.heading.zh.empty()) rows.push_back(c.heading);
    if (!c.help.command.empty()) rows.push_back(c.help);
  }
  return rows;
}

std::vector<HelpRow> short_rows() {
  std::vector<HelpRow> rows;
  // Rows follow kEveryday's order, not the table's, and use each entry's brief rather than its
  // full help.
  for (std::string_view name : kEveryday) rows.push_back(find_command(name)->brief);
  return rows;
}

}  // namespace

std::span<const HelpRow> short_help() {
  // Built on the first call and kept for the process, so the returned span never dangles.
  static const std::vector<HelpRow> rows = short_rows();
  return rows;
}

std::span<const HelpRow> full_help_common() {
  static const std::vector<HelpRow> rows = full_rows(false);
  return rows;
}

std::span<const HelpRow> full_help_admin() {
  static const std::vector<HelpRow> rows = full_rows(true);
  return rows;
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) used += is_wide_for_help(core::decode_utf8(text, pos)) ? 2 : 1;
  std::string out(text);
  // Text already at or past the width still gets one blank, so a 32-column command ends up 33
  // wide.
  out.append(used < width ? width - used : 1, ' ');
  return out;
}

std::vector<std::string> help_lines(std::span<const HelpRow> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const HelpRow& row : rows) {
    std::string line;
    if (row.command.empty()) {
      line.append("── ").append(row.zh).append(" · ").append(row.en).append(" ──");
    } else {
      line = pad_to_width(row.command, 30);
      line.append(row.zh).append(" · ").append(row.en);
    }
    out.push_back(std::move(line));
  }
  return out;
}

void cmd_help(CommandContext& c) {
  Session& s = c.self();
  // The argument is lower-cased first, so "ALL" or "More" also pick the full table; any other
  // argument, empty included, gets the short one.
  const std::string which = core::to_lower(c.args);
  Message m;
  if (which == "all" || which == "more" || which == "全部") {
    m = Message::make(MessageKind::Info, "全部命令", "All commands", c.utc_now());
    m.lines = help_lines(full_help_common());
    // Administrator rows follow the common ones only for an admin, matching dispatch, which hides
    // those commands from everyone else.
    if (s.is_admin) {
      std::vector<std::string> admin = help_lines(full_help_admin());
      m.lines.insert(m.lines.end(), std::make_move_iterator(admin.begin()),
                     std::make_move_iterator(admin.end()));
    }
  } else {
    m = Message::make(MessageKind::Info, "常用命令（直接打字就是发言）",
                      "Everyday commands (just type to talk)", c.utc_now());
    m.lines = help_lines(short_help());
  }
  deliver(s.tx, std::move(m));
}

}  // namespace kestro::chat

// The two /help tables and how a table row becomes one display line. The rows come from
// the command table (commands.cpp); /help itself (help.cpp) decides which a session sees.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::chat {

// One help row; an empty command makes it a section heading.
struct HelpRow {
  std::string_view command;
  std::string_view zh;
  std::string_view en;
};

// The everyday commands (8 rows).
std::span<const HelpRow> short_help();
// Every command: the 21 rows everyone sees, then the 8 administrator rows, headings
// included.
std::span<const HelpRow> full_help_common();
std::span<const HelpRow> full_help_admin();

// One line per row: the command padded to 30 columns, then "zh · en"; a heading row as
// "── zh · en ──".
std::vector<std::string> help_lines(std::span<const HelpRow> rows);

// The text followed by blanks up to `width` columns, or by exactly one blank when it is
// already that wide or wider. Hangul jamo and the CJK, Hangul and fullwidth blocks count
// two columns, everything else one.
std::string pad_to_width(std::string_view text, std::size_t width);

}  // namespace kestro::chat

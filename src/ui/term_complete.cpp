// Tab completion of the full-screen interface: a slash command at the line start (the
// command table says which, chat/commands.h) or the nick of someone online, completed to
// a single match, to the matches' common start, or listed on this screen only.
#include <algorithm>

#include "chat/commands.h"
#include "core/unicode.h"
#include "ui/term.h"

namespace kestro::ui {
namespace {

std::string lower_char(char32_t c) {
  std::string s;
  core::append_utf8(s, c);
  return core::to_lower(s);
}

// The leading characters all candidates share, compared lower-cased, taken from the
// first one.
std::u32string common_start(const std::vector<std::string>& sorted) {
  std::vector<std::u32string> all;
  all.reserve(sorted.size());
  for (const std::string& s : sorted) all.push_back(chars_of(s));
  std::u32string common;
  for (std::size_t i = 0; i < all[0].size(); ++i) {
    const std::string want = lower_char(all[0][i]);
    const bool agree = std::all_of(all.begin() + 1, all.end(), [&](const std::u32string& other) {
      return i < other.size() && lower_char(other[i]) == want;
    });
    if (!agree) break;
    common.push_back(all[0][i]);
  }
  return common;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> completion_candidates(const std::vector<std::string>& list,
                                               std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& entry : list)
    if (entry.starts_with(prefix)) out.push_back(entry);
  return out;
}

void TermUi::complete() {
  const std::u32string before = input.substr(0, cursor);
  const std::u32string tail = input.substr(cursor);
  const std::size_t space = before.rfind(U' ');
  const std::size_t start = space == std::u32string::npos ? 0 : space + 1;
  const std::u32string word = before.substr(start);
  if (word.empty()) return;
  const bool at_line_start = start == 0;
  const bool command = at_line_start && word[0] == U'/';

  std::vector<std::string> candidates;
  if (command) {
    static const std::vector<std::string> commands = chat::completion_words();
    candidates = completion_candidates(commands, core::to_lower(utf8_of(word)));
  } else {
    const std::size_t ats = word.find_first_not_of(U'@');
    const std::string prefix =
        core::to_lower(utf8_of(ats == std::u32string::npos ? std::u32string() : word.substr(ats)));
    for (std::string& nick : hub->nicknames())
      if (core::to_lower(nick).starts_with(prefix)) candidates.push_back(std::move(nick));
  }
  if (candidates.empty()) return;

  std::u32string completion;
  if (candidates.size() == 1) {
    completion = chars_of(candidates[0]);
    const bool ends_in_space = !completion.empty() && completion.back() == U' ';
    if (at_line_start && !command)
      completion += U": ";
    else if (!ends_in_space)
      completion += U' ';
  } else {
    std::sort(candidates.begin(), candidates.end());
    std::u32string common = common_start(candidates);
    if (common.size() <= word.size()) {
      // Nothing more to add: show what matches, on this screen only.
      auto info = std::make_shared<const chat::Message>(chat::Message::make(
          chat::MessageKind::Info, join(candidates, "  "), "", hub->clock().utc_now()));
      (void)add_message(info);
      return;
    }
    completion = std::move(common);
  }
  input = before.substr(0, start) + completion + tail;
  cursor = start + completion.size();
}

}  // namespace kestro::ui

// Line editing of the full-screen interface: what each key does to the input line, the
// history and the scroll position, and the Enter and paste rules. Drawing is
// term_draw.cpp; Tab completion term_complete.cpp; delivered messages term_delivery.cpp.
#include <algorithm>

#include "chat/text_rules.h"
#include "core/unicode.h"
#include "ui/term.h"

namespace kestro::ui {
namespace {

using Kind = KeyEvent::Kind;

// An empty string counts as blank, since all_of over nothing is true.
bool blank(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return core::is_white_space(c); });
}

// CR LF as one space, then every TAB, LF and CR as a space.
std::u32string flatten_paste(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // "a\r\nb" becomes "a b", with one space rather than two.
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
      out.push_back(U' ');
      ++i;
    } else if (c == U'\t' || c == U'\n' || c == U'\r') {
      out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string bye_text() { return std::string(kTermBye); }

// Keeps at most n characters, dropping the unprintable ones; n is the room left, so n of 0 inserts
// nothing.
std::u32string printable_chars(std::u32string_view text, std::uint64_t n) {
  std::u32string out;
  for (const char32_t c : text) {
    if (out.size() >= n) break;
    if (chat::is_printable(c)) out.push_back(c);
  }
  return out;
}

std::uint64_t TermUi::input_room() const {
  // The limit is the configured maximum length plus kTermInputSlack, counted in characters, and
  // the result is 0 once the line is full.
  const std::uint64_t limit = hub->config().max_len + kTermInputSlack;
  return limit > input.size() ? limit - input.size() : 0;
}

void TermUi::insert_text(const std::u32string& chars) {
  input.insert(cursor, chars);
  cursor += chars.size();
}

void TermUi::browse_history(int step) {
  if (history.empty()) return;
  const std::uint64_t len = history.size();
  // An index equal to the history size means a fresh line. It is saved before leaving it, so
  // stepping back down to that index restores it.
  if (history_index == len) saved_line = utf8_of(input);
  // The index stops at 0 going up and at the history size going down.
  if (step < 0)
    history_index = history_index > 0 ? history_index - 1 : 0;
  else
    history_index = std::min(history_index + 1, len);
  input = chars_of(history_index == len ? saved_line : history[history_index]);
  cursor = input.size();
}

TermUi::KeyResult TermUi::enter() {
  const std::string line = utf8_of(input);
  // Blank input clears the line and redraws it without sending or recording anything.
  const bool empty = blank(input);
  input.clear();
  cursor = 0;
  if (empty) {
    draw_input();
    return {};
  }
  // A line equal to the previous entry is not stored twice. The oldest entry is dropped once the
  // count passes kTermHistoryEntries.
  if (history.empty() || history.back() != line) history.push_back(line);
  if (history.size() > kTermHistoryEntries) history.erase(history.begin());
  history_index = history.size();
  saved_line.clear();
  if (scroll > 0) {
    to_bottom();
    area();
  }
  const chat::InputResult result = hub->input(session_id, line);
  // Ending results return before any redraw: gone without a farewell, and quit with the bye text.
  if (result.gone) return {.end = true, .final = {}, .gone = true};
  if (result.quit) return {true, bye_text()};
  if (result.clear) {
    messages.clear();
    to_bottom();
    area();
  }
  refresh_status();
  draw_input();
  return {};
}

TermUi::KeyResult TermUi::apply_key(const KeyEvent& key) {
  switch (key.kind) {
    case Kind::Enter:
      return enter();
    case Kind::CtrlC:
      return {true, bye_text()};
    case Kind::CtrlD:
      // Ctrl+D quits only on an empty line. Otherwise it falls through to edit_key, where it
      // deletes the character under the cursor.
      if (input.empty()) return {true, bye_text()};
      break;
    case Kind::Home:
    case Kind::End:
      // With text they move the cursor; on an empty line they scroll.
      if (!input.empty()) break;
      scroll_key(key.kind);
      return {};
    case Kind::PageUp:
    case Kind::PageDown:
      scroll_key(key.kind);
      return {};
    case Kind::CtrlL:
      redraw_all();
      return {};
    default:
      break;
  }
  edit_key(key);
  draw_input();
  return {};
}

void TermUi::edit_key(const KeyEvent& key) {
  switch (key.kind) {
    case Kind::Char:
      insert_text(printable_chars(std::u32string_view(&key.ch, 1), input_room()));
      break;
    case Kind::Paste:
      insert_text(printable_chars(flatten_paste(chars_of(key.text)), input_room()));
      break;
    case Kind::Backspace:
      // Deletes the character before the cursor.
      if (cursor > 0) input.erase(--cursor, 1);
      break;
    case Kind::Delete:
    case Kind::CtrlD:
      if (cursor < input.size()) input.erase(cursor, 1);
      break;
    case Kind::Left:
      if (cursor > 0) --cursor;
      break;
    case Kind::Right:
      if (cursor < input.size()) ++cursor;
      break;
    case Kind::Home:
      cursor = 0;
      break;
    case Kind::End:
      cursor = input.size();
      break;
    case Kind::Up:
    case Kind::Down:
      browse_history(key.kind == Kind::Up ? -1 : 1);
      break;
    case Kind::Tab:
      complete();
      break;
    case Kind::Esc:
      input.clear();
      cursor = 0;
      history_index = history.size();
      if (scroll > 0) {
        to_bottom();
        area();
      }
      break;
    case Kind::CtrlU:
      input.erase(0, cursor);
      cursor = 0;
      break;
    case Kind::CtrlW: {
      // Skips spaces, then the word before them: "foo bar  " with the cursor at the end becomes
      // "foo ".
      std::uint64_t to = cursor;
      while (to > 0 && input[to - 1] == U' ') --to;
      while (to > 0 && input[to - 1] != U' ') --to;
      input.erase(to, cursor - to);
      cursor = to;
      break;
    }
    case Kind::CtrlK:
      input.erase(cursor);
      break;
    default:  // the keys apply_key handles itself
      break;
  }
}

void TermUi::scroll_key(KeyEvent::Kind kind) {
  const std::uint64_t before = scroll;
  switch (kind) {
    case Kind::Home:
      // Home adds a fixed amount, and draw_messages clamps any overshoot.
      scroll += kTermScrollHome;
      break;
    case Kind::End:
      if (scroll > 0) to_bottom();
      break;
    case Kind::PageUp:
    case Kind::PageDown: {
      // The step is the message-area height minus 2, at least 1, so pages overlap by two lines.
      // With 30 rows, h is 25 and step is 23.
      const std::uint64_t h = std::max<std::uint64_t>(rows > 5 ? rows - 5 : 0, 1);
      const std::uint64_t step = std::max<std::uint64_t>(h > 2 ? h - 2 : 0, 1);
      if (kind == Kind::PageUp) {
        scroll += step;
        // Page Up always redraws the area, even if scroll did not change.
        area();
        return;
      }
      scroll = scroll > step ? scroll - step : 0;
      // Reaching the bottom also clears the count of new lines.
      if (scroll == 0) new_lines = 0;
      break;
    }
    default:
      return;
  }
  if (scroll != before) area();
}

// If one key's drawing pushes this call's output past kTermKeyOutputLimit, that output is dropped
// and a single full redraw follows the loop. A key that ends the session returns at once, before
// that redraw.
TermUi::KeyResult TermUi::apply_keys(const std::vector<KeyEvent>& keys) {
  const std::size_t before = out.size();
  bool redraw = false;
  for (const KeyEvent& key : keys) {
    KeyResult r = apply_key(key);
    if (r.end) return r;
    if (out.size() - before > kTermKeyOutputLimit) {
      // Only this chunk's drawing is dropped; the full redraw below replaces all of it.
      out.resize(before);
      redraw = true;
    }
  }
  if (redraw) redraw_all();
  return {};
}

}  // namespace kestro::ui

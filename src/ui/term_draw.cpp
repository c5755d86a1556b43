// Drawing the full-screen interface: every row's text, the message area with wrapping and
// scroll-back, and the row cache. Appends terminal bytes to TermUi::out and never writes;
// editing and the loop are term_edit.cpp and term_loop.cpp.
#include <algorithm>
#include <chrono>
#include <string>

#include "chat/text_rules.h"
#include "core/unicode.h"
#include "ui/term.h"
#include "ui/text.h"

namespace kestro::ui {
namespace {

constexpr std::string_view kBrand = " KESTRO ";
constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kInputHint = "说点什么… Type a message…  /help 帮助 help";
constexpr std::string_view kStatus = "● 已连接 CONNECTED";
constexpr std::string_view kHints[] = {
    "Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Tab 补全 complete · Esc 清空 "
    "clear · Ctrl+C 退出 quit",
    "Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Ctrl+C 退出 quit",
    "Enter 发送 send · PgUp/PgDn 滚动 · Ctrl+C 退出 quit",
};
constexpr std::string_view kContinuationIndent = "        ";

// Saturating subtraction that returns 0 instead of wrapping, so sub0(3, 5) is 0. It is used
// wherever a width or row count could fall below zero on a small screen.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Clips to width columns with an empty ellipsis, so an over-long row ends with no marker.
std::string cut(std::string_view text, std::uint64_t width) {
  return truncate_to_width(text, width, "");
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// Builds the ANSI cursor-position sequence. Row and column are 1-based, so move_to(1, 1) is the
// top-left cell.
std::string move_to(std::uint64_t row, std::uint64_t col) {
  return "\x1b[" + num(row) + ";" + num(col) + "H";
}

// Adding 30 seconds before dividing rounds minutes to the nearest one: 89 s becomes 119 s and
// shows "1m", while 90 s becomes 120 s and shows "2m". Negative durations clamp to 0. A day or
// more shows days and hours, nonzero hours show hours and minutes, and anything else shows minutes
// only.
std::string uptime_text(core::Duration uptime) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  const std::uint64_t u = static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)) + 30;
  const std::uint64_t days = u / 86400;
  const std::uint64_t hours = (u / 3600) % 24;
  const std::uint64_t minutes = (u / 60) % 60;
  if (u >= 86400) return num(days) + "d " + num(hours) + "h";
  if (hours != 0) return num(hours) + "h " + num(minutes) + "m";
  return num(minutes) + "m";
}

std::uint64_t char_cols(char32_t c) { return core::char_width(c); }

}  // namespace

// The reserve is one byte per character, a lower bound that grows for multi-byte characters.
std::string utf8_of(std::u32string_view chars) {
  std::string s;
  s.reserve(chars.size());
  for (const char32_t c : chars) core::append_utf8(s, c);
  return s;
}

// The loop relies on decode_utf8 moving pos past each sequence it decodes.
std::u32string chars_of(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::decode_utf8(text, pos));
  return out;
}

// 99 unread shows "99", and 100 or more shows "99+".
std::string unread_badge_text(std::uint64_t n) { return n <= 99 ? std::to_string(n) : "99+"; }

// Input is newest first, as draw_messages builds it. Walking from end-1 down to start returns the
// slice oldest first, top to bottom. For [a, b, c, d] with start 1 and end 3, the result is [c,
// b]. The result is empty when end <= start.
std::vector<std::string> collect_visible_lines(const std::vector<std::string>& lines,
                                               std::size_t start, std::size_t end) {
  std::vector<std::string> out;
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::size_t i = end; i > start; --i) out.push_back(lines[i - 1]);
  return out;
}

// Width and height are clamped to kTermMaxCols and kTermMaxRows. Without a hub the render watch is
// default-constructed.
TermUi::TermUi(std::shared_ptr<chat::Hub> hub_ptr, chat::SessionId id, chat::SessionView first,
               std::uint64_t width, std::uint64_t height)
    : view(std::move(first)),
      hub(std::move(hub_ptr)),
      render(hub ? hub->render_watch(id) : chat::RenderWatch()),
      session_id(id),
      cols(std::min(width, kTermMaxCols)),
      rows(std::min(height, kTermMaxRows)) {
  sync_render();  // the cell is as new as the view or newer
  format.nick = view.nick;
  format.zone = view.zone;
  format.theme = &Theme::by_name(view.theme);
  format.colour = true;
}

// Saves the cursor, moves to the row, writes, resets to the base style, erases the rest of the
// line and restores the cursor, so the input cursor stays put. A row whose cached text is
// identical is skipped. The cache holds the text without the suffix, and redraw_all clears it so
// every row is rewritten.
void TermUi::write_row(std::uint64_t row, std::string_view text) {
  if (too_small()) return;
  const auto it = row_cache.find(row);
  if (it != row_cache.end() && it->second == text) return;
  out +=
      "\x1b"
      "7";
  out += move_to(row, 1);
  out += text;
  out += theme().base;
  out +=
      "\x1b[K\x1b"
      "8";
  row_cache[row] = std::string(text);
}

std::string TermUi::header() const {
  const chat::Zone::Label label = view.zone.label(hub->clock().utc_now());
  const std::string up = uptime_text(view.uptime);
  std::string text = " " + view.nick + " · 在线 Online " + num(view.online) + " · 运行 Up " + up +
                     " · " + label.local.format("%H:%M") + " " + label.text + " ";
  // If the brand plus the full header is wider than the screen, a shorter nick-and-count text
  // replaces it.
  if (display_width(kBrand) + display_width(text) > cols)
    text = " " + view.nick + " · " + num(view.online) + " online ";
  // Padding between the brand and the text right-aligns the header. If even the short text
  // overflows, pad is 0 and cut clips the row.
  const std::uint64_t pad = sub0(cols, display_width(kBrand) + display_width(text));
  const std::string row = theme().style(StyleSlot::brand).paint(kBrand) +
                          theme().style(StyleSlot::header).paint(std::string(pad, ' ') + text);
  return cut(row, cols);
}

std::string TermUi::room_bar() const {
  const Theme& t = theme();
  std::string bar = t.style(StyleSlot::dim).paint("房间 ROOMS ");
  // The current room gets a ▸ marker. A mention shows an @ badge in the error style and takes
  // precedence over the plain + unread badge.
  for (const chat::RoomTab& tab : view.rooms) {
    const std::string s = tab.label + " " + num(tab.members);
    if (tab.current) {
      bar += t.style(StyleSlot::current_room).paint("▸" + s);
    } else if (tab.mentioned) {
      bar += " " + s + t.style(StyleSlot::error).paint(" @" + unread_badge_text(tab.unread));
    } else if (tab.unread > 0) {
      bar += " " + s + t.style(StyleSlot::notice).paint(" +" + unread_badge_text(tab.unread));
    } else {
      bar += " " + s;
    }
    bar += "  ";
  }
  return truncate_to_width(bar, cols, "…");
}

void TermUi::draw_divider() {
  if (too_small()) return;
  const Theme& t = theme();
  // The divider sits on row rows-2, just under the message area.
  std::string s = "── " + view.room_label + " · " + num(view.here) + " 人在线 here";
  if (!view.topic.empty()) s += " · " + view.topic;
  s += ' ';
  std::string line = t.style(StyleSlot::dim).paint(s);
  if (view.muted) line += t.style(StyleSlot::error).paint("[MUTED] ");
  if (view.admin) line += t.style(StyleSlot::notice).paint("[ADMIN] ");
  // When scrolled up, the divider shows how many new lines arrived, or how far the view is
  // scrolled if none arrived.
  if (scroll > 0) {
    const std::string what = new_lines > 0 ? "↓ " + num(new_lines) + " 条新消息 new"
                                           : "↑ 已上翻 scrolled " + num(scroll);
    line += t.style(StyleSlot::notice).paint(what + " · End 回到底部 bottom ");
  }
  const std::uint64_t used = display_width(line);
  // Adds one ─ per column still free, filling the rule out to the screen edge.
  if (cols > used) {
    std::string rule;
    for (std::uint64_t i = used; i < cols; ++i) rule += "─";
    line += t.style(StyleSlot::dim).paint(rule);
  }
  write_row(sub0(rows, 2), cut(line, cols));
}

// Returns the painted row and the 1-based cursor column. avail is the width minus the prompt minus
// one column kept for the cursor, with 4 as the minimum. Empty input shows the hint and puts the
// cursor just after the prompt.
std::pair<std::string, std::uint64_t> TermUi::input_line() const {
  const Theme& t = theme();
  const std::uint64_t p = display_width(kPrompt);
  std::uint64_t avail = sub0(cols, p + 1);
  if (avail < 5) avail = 4;
  std::string text = t.style(StyleSlot::prompt).paint(kPrompt);
  if (input.empty()) {
    text += t.style(StyleSlot::dim).paint(truncate_to_width(kInputHint, avail, ""));
    return {std::move(text), p + 1};
  }
  // Scroll horizontally so the cursor stays inside the row.
  std::uint64_t start = cursor;
  std::uint64_t before = 0;  // width of input[start, cursor)
  // Walks left from the cursor while the characters before it fit in avail-1 columns. With
  // one-column characters, avail 10 and the cursor at 20, start stops at 11 and before is 9.
  while (start > 0 && before + char_cols(input[start - 1]) <= avail - 1) {
    before += char_cols(input[start - 1]);
    --start;
  }
  std::uint64_t used = 0;
  std::size_t end = start;
  while (end < input.size()) {
    // Zero-width characters are counted as one column in this budget.
    const std::uint64_t w = std::max<std::uint64_t>(char_cols(input[end]), 1);
    if (used + w > avail) break;
    used += w;
    ++end;
  }
  text += utf8_of(std::u32string_view(input).substr(start, end - start));
  return {std::move(text), p + before + 1};
}

// The input row is written directly, not through write_row, so it is never cached. cursor_col is
// recorded for place_cursor.
void TermUi::draw_input() {
  if (too_small()) return;
  auto [text, col] = input_line();
  cursor_col = col;
  out += move_to(rows - 1, 1);
  out += theme().base;
  out += text;
  out += theme().base;
  out += "\x1b[K";
  place_cursor();
}

void TermUi::place_cursor() {
  if (too_small()) return;
  // A cursor_col of 0 means no column has been computed yet, so it is derived from input_line. The
  // column is clamped to the screen width.
  if (cursor_col == 0) cursor_col = input_line().second;
  out += move_to(rows - 1, std::min(cursor_col, cols));
}

std::vector<std::string> TermUi::message_lines(const chat::Message& msg) const {
  // The width is cols-1 and at least 10. The fast path returns the lines unwrapped when all of
  // them fit.
  const std::uint64_t c = std::max<std::uint64_t>(sub0(cols, 1), 10);
  std::vector<std::string> lines = format_message(format, msg, hub->clock());
  const bool fits =
      std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return display_width(l) <= c; });
  if (fits) return lines;
  const std::string& base = theme().base;
  std::vector<std::string> wrapped;
  for (std::string& line : lines) {
    if (display_width(line) <= c) {
      wrapped.push_back(std::move(line));
      continue;
    }
    // Wrapping at c-8 leaves room for the eight-space continuation indent: with 80 columns, c is
    // 79, pieces are 71 wide and indented lines are 79.
    const std::vector<std::string> pieces = wrap_text(line, c - 8);
    wrapped.push_back(cut(pieces[0], c));
    // Reopen the colour that was open at the break on every continuation line.
    std::string carried = active_style(pieces[0], base);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string composed = std::string(kContinuationIndent) + carried + pieces[i];
      // Recomputed from the composed line, so a colour opened inside this piece carries on to the
      // next one.
      carried = active_style(composed, base);
      wrapped.push_back(cut(composed, c));
    }
  }
  return wrapped;
}

// The return value tells whether the status rows need a refresh. It is false for chat, actions and
// direct messages, and true for history and every other kind.
bool TermUi::add_message(const chat::MessagePtr& msg) {
  const auto trim = [&] {
    while (messages.size() > kTermBufferMessages) messages.pop_front();
  };
  if (msg->kind == chat::MessageKind::History) {
    // An empty backlog adds nothing and draws nothing.
    if (msg->backlog.empty()) return true;
    // At most the last kTermBufferMessages backlog entries are appended. The view then jumps to
    // the bottom and the area is redrawn.
    const std::size_t n = std::min(kTermBufferMessages, msg->backlog.size());
    messages.insert(messages.end(), msg->backlog.end() - static_cast<std::ptrdiff_t>(n),
                    msg->backlog.end());
    trim();
    if (!too_small()) {
      to_bottom();
      draw_messages();
      draw_divider();
      place_cursor();
    }
    return true;
  }
  messages.push_back(msg);
  trim();
  if (!too_small()) {
    const std::vector<std::string> lines = message_lines(*msg);
    if (scroll > 0) {
      // Scrolled up: the view stays where it is; the divider counts what came in.
      scroll += lines.size();
      new_lines += lines.size();
      draw_divider();
    } else {
      // Row rows-3 is the bottom of the scroll region that redraw_all sets, so each line is
      // written there after the region scrolls.
      out += move_to(sub0(rows, 3), 1);
      out += theme().base;
      for (const std::string& line : lines) {
        // LF at the region's bottom row scrolls the area up by one line.
        out += "\n\r";
        out += line;
        out += theme().base;
        out += "\x1b[K";
      }
      place_cursor();
    }
  }
  using K = chat::MessageKind;
  switch (msg->kind) {
    case K::Chat:
    case K::Action:
    case K::DmIn:
    case K::DmOut:
      return false;
    default:
      return true;
  }
}

void TermUi::draw_messages() {
  if (too_small()) return;
  // The message area runs from row 3 to row rows-3, which is rows-5 lines.
  const std::uint64_t h = rows - 5;
  std::vector<std::string> collected;  // newest first
  // Only as many lines, collected newest first, as scroll plus the area height require are
  // gathered.
  for (auto it = messages.rbegin(); it != messages.rend() && collected.size() < scroll + h; ++it) {
    std::vector<std::string> lines = message_lines(**it);
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) collected.push_back(std::move(*l));
  }
  const std::uint64_t total = collected.size();
  // Clamps scroll so the view cannot pass the oldest line. With h 20, 30 lines and scroll 25,
  // scroll becomes 10 and the top 20 lines show. new_lines resets once everything fits.
  if (total < scroll + h) {
    scroll = sub0(total, h);
    if (total <= h) new_lines = 0;
  }
  const std::vector<std::string> visible =
      collect_visible_lines(collected, scroll, std::min(scroll + h, total));
  // Visible lines are bottom-aligned, with blank rows above them when there are fewer lines than
  // rows.
  const std::uint64_t pad = h - visible.size();
  for (std::uint64_t i = 0; i < h; ++i) {
    out += move_to(3 + i, 1);
    if (i >= pad) {
      out += visible[i - pad];
      out += theme().base;
    }
    out += "\x1b[K";
  }
}

void TermUi::redraw_all() {
  row_cache.clear();
  const Theme& t = theme();
  // Resets any scroll region, applies the theme's OSC and base style, and clears the screen. A
  // screen that is too small then shows only kTermTooSmall.
  out += "\x1b[r";
  out += t.osc;
  out += t.base;
  out += "\x1b[H\x1b[2J";
  if (too_small()) {
    out += kTermTooSmall;
    return;
  }
  out += "\x1b]2;KESTRO\x07";
  // Sets the window title, then a scroll region from row 3 to row rows-3 that matches the message
  // area.
  out += "\x1b[3;" + num(rows - 3) + "r";
  write_row(1, header());
  write_row(2, room_bar());
  draw_messages();
  draw_divider();
  const std::string status = t.style(StyleSlot::status).paint(kStatus);
  const std::uint64_t status_w = display_width(status);
  std::string_view hint = kHints[2];
  // Picks the first hint that leaves more than one column beside the status, falling back to the
  // shortest, kHints[2].
  for (const std::string_view h : {kHints[0], kHints[1]}) {
    const std::uint64_t need = display_width(h) + status_w;
    if (cols > need && cols - need > 1) {
      hint = h;
      break;
    }
  }
  std::uint64_t gap = sub0(cols, display_width(hint) + status_w + 1);
  // At least one space always separates the hint from the status.
  if (gap < 2) gap = 1;
  write_row(rows, cut(t.style(StyleSlot::dim).paint(hint) + std::string(gap, ' ') + status, cols));
  draw_input();
}

// Returns false when the render watch has nothing new. Otherwise it copies nick, zone, theme and
// bell into the view. format.theme is left alone; refresh_status compares theme names and redraws.
bool TermUi::sync_render() {
  if (!render.update()) return false;
  const chat::RenderState& r = render.state();
  view.nick = r.nick;
  view.zone = r.zone;
  view.theme = r.theme;
  view.bell = r.bell;
  format.nick = r.nick;
  format.zone = r.zone;
  return true;
}

// The full view is fetched first, then the render state is overlaid on it.
void TermUi::refresh_status() {
  view = hub->session_view(session_id);
  // A change published since the last look is at least as new as this view.
  sync_render();
  format.nick = view.nick;
  format.zone = view.zone;
  const Theme& wanted = Theme::by_name(view.theme);
  // A different theme recolours every row, so the whole screen is redrawn. Otherwise rows 1 and 2
  // and the divider are rewritten, and write_row skips those that are unchanged.
  if (wanted.name != theme().name) {
    format.theme = &wanted;
    redraw_all();
    return;
  }
  write_row(1, header());
  write_row(2, room_bar());
  draw_divider();
}

void TermUi::resize(std::uint64_t new_cols, std::uint64_t new_rows) {
  cols = std::min(new_cols, kTermMaxCols);
  rows = std::min(new_rows, kTermMaxRows);
  // The view returns to the bottom because wrapping changes with the width.
  to_bottom();
  redraw_all();
}

void TermUi::area() {
  draw_messages();
  draw_divider();
  place_cursor();
}

void TermUi::to_bottom() {
  scroll = 0;
  new_lines = 0;
}

}  // namespace kestro::ui

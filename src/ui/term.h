// The full-screen interface's state (TermUi) and its pure half: drawing the screen into a
// byte buffer, line editing with history, Tab completion and the delivery batch with its
// bell. Nothing here waits or writes to the connection, and there is no Asio here;
// run_term (term_loop.h) waits on the session's sources, calls these and flushes `out`
// once per pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/delivery.h"
#include "chat/hub.h"
#include "chat/message.h"
#include "core/clock.h"
#include "ui/format.h"
#include "ui/keys.h"
#include "ui/style.h"

namespace kestro::ui {

// Messages the screen buffer keeps; older ones are dropped.
inline constexpr std::size_t kTermBufferMessages = 500;
// Sent lines kept for Up/Down.
inline constexpr std::size_t kTermHistoryEntries = 50;
// Characters the input line may hold beyond the hub's message length.
inline constexpr std::uint64_t kTermInputSlack = 64;
// Messages taken without waiting after the one that woke the loop.
inline constexpr std::size_t kTermDeliveryBatch = 512;
// An output buffer grown beyond this is released after its flush.
inline constexpr std::size_t kTermOutputKeep = 16384;
// Output one typed chunk may build up. A chunk of many keys redraws the input row once per
// key; past this the drawing so far is dropped and the screen redrawn once instead.
inline constexpr std::size_t kTermKeyOutputLimit = 1 << 20;
// Display lines Home on an empty input scrolls up (the redraw clamps it).
inline constexpr std::uint64_t kTermScrollHome = 4000;
// Largest screen drawn; a client's bigger size is clamped to it. A window change carries
// any 32-bit size, and every row costs memory and time in proportion to the width.
inline constexpr std::uint64_t kTermMaxCols = 1024;
inline constexpr std::uint64_t kTermMaxRows = 512;
// Smallest usable screen.
inline constexpr std::uint64_t kTermMinCols = 20;
inline constexpr std::uint64_t kTermMinRows = 8;
inline constexpr core::Duration kTermRefreshPeriod = std::chrono::seconds(5);
// A bell needs strictly more than this since the previous one.
inline constexpr core::Duration kTermBellGap = std::chrono::seconds(2);

inline constexpr std::string_view kTermBye = "再见！Bye!";
inline constexpr std::string_view kTermTooSmall = "窗口太小 · Window too small";
// Alternate screen on, bracketed paste on, cursor home, clear.
inline constexpr std::string_view kTermStart = "\x1b[?1049h\x1b[?2004h\x1b[H\x1b[2J";
// Attributes and scroll region reset, bracketed paste off, alternate screen off, then the
// terminal's own default colours back.
inline constexpr std::string_view kTermExit =
    "\x1b[0m\x1b[r\x1b[?2004l\x1b[?1049l\x1b]110\x07\x1b]111\x07";

// The state of one full-screen session; only its interface task touches it. Rows and
// columns are 1-based; W = cols, H = rows. A screen under kTermMinCols x kTermMinRows is
// too small: then only redraw_all writes (the too-small text) while messages still collect.
struct TermUi {
  // Where a key left the interface.
  struct KeyResult {
    bool end = false;   // the interface ends
    std::string final;  // its final text when it ends
    // With end: the hub had already dropped the session; the loop ends as on the close
    // signal, with the farewell instead of `final`.
    bool gone = false;
  };

  // The state built from the first snapshot of the session: format view from it (colour
  // on), everything else empty or 0. The size is clamped to kTermMaxCols x kTermMaxRows.
  // Takes the hub lock once, for the session's render cell (none for an unknown id).
  TermUi(std::shared_ptr<chat::Hub> hub, chat::SessionId id, chat::SessionView view,
         std::uint64_t cols, std::uint64_t rows);

  // ---- drawing (term_draw.cpp); each appends to `out` ----
  bool too_small() const { return cols < kTermMinCols || rows < kTermMinRows; }
  const Theme& theme() const { return *format.theme; }
  // One whole row; skipped when the row cache holds the same text for it.
  void write_row(std::uint64_t row, std::string_view text);
  std::string header() const;    // row 1
  std::string room_bar() const;  // row 2
  void draw_divider();           // row H - 2
  // Row H - 1 text and the cursor's column in it.
  std::pair<std::string, std::uint64_t> input_line() const;
  void draw_input();
  void place_cursor();
  // One message as display lines wrapped to the message area (W - 1 columns, at least 10).
  std::vector<std::string> message_lines(const chat::Message& msg) const;
  // Buffers and shows one delivered message; true when the status rows may have changed.
  bool add_message(const chat::MessagePtr& msg);
  void draw_messages();   // the whole area at the current scroll position
  void redraw_all();      // clears the screen and draws every row
  void refresh_status();  // a fresh view from the hub, and what depends on it
  // Nick, zone, theme and bell of `view` (nick and zone of `format`) from the render cell
  // when it changed since the last look, without the hub lock; true when it had.
  bool sync_render();
  // A new size (clamped as in the constructor): back to the newest line, full redraw.
  void resize(std::uint64_t new_cols, std::uint64_t new_rows);

  // ---- delivery (term_delivery.cpp) ----
  // A batch of delivered messages: the render cell looked at, each message shown, the
  // status refreshed once when needed (or when the theme changed), then the bell rule at
  // `now` (monotonic).
  void show_batch(const std::vector<chat::MessagePtr>& batch, core::Instant now);

  // ---- editing (term_edit.cpp) ----
  // One decoded key; may call Hub::input. Keys after an ending key must be dropped.
  KeyResult apply_key(const KeyEvent& key);
  // A key that changes the input line (the cursor, the history, completion included).
  void edit_key(const KeyEvent& key);
  // A key that scrolls the message area: Home and End on an empty line, the page keys.
  void scroll_key(KeyEvent::Kind kind);
  // The keys of one chunk in order, up to one that ends the interface. Keeps the output
  // of the chunk within kTermKeyOutputLimit (plus one full redraw).
  KeyResult apply_keys(const std::vector<KeyEvent>& keys);
  // Step -1 (older) or +1 (newer) through the history.
  void browse_history(int step);
  // Tab: completes the word before the cursor or lists the candidates (term_complete.cpp).
  void complete();

  FormatView format;
  chat::SessionView view;
  std::deque<chat::MessagePtr> messages;  // oldest first, at most kTermBufferMessages
  std::u32string input;
  std::vector<std::string> history;  // oldest first, at most kTermHistoryEntries
  std::string saved_line;
  std::string out;
  std::optional<core::Instant> last_bell;
  std::shared_ptr<chat::Hub> hub;
  chat::RenderWatch render;
  std::map<std::uint64_t, std::string> row_cache;
  chat::SessionId session_id = 0;
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
  std::uint64_t scroll = 0;     // display lines scrolled up from the newest
  std::uint64_t new_lines = 0;  // display lines that arrived while scrolled up
  std::uint64_t cursor = 0;     // in characters of `input`
  std::uint64_t history_index = 0;
  std::uint64_t cursor_col = 0;  // 0: not computed yet
  KeyDecoder keys;

 private:
  void area();       // messages, divider, cursor
  void to_bottom();  // scroll and new_lines back to 0
  void insert_text(const std::u32string& chars);
  KeyResult enter();
  std::uint64_t input_room() const;  // characters that may still be added
};

// The decimal count for up to 99, "99+" beyond.
std::string unread_badge_text(std::uint64_t n);
// Lines end - 1 down to start of a newest-first list: that range top to bottom.
std::vector<std::string> collect_visible_lines(const std::vector<std::string>& lines,
                                               std::size_t start, std::size_t end);
// "已断开 Disconnected: {}" with a stored non-empty farewell, else "再见！Bye!".
std::string farewell_text(const chat::SessionControlWatch& control);
std::string bye_text();
// The characters of `text` that pass is_printable, at most n (refused ones not counted).
std::u32string printable_chars(std::u32string_view text, std::uint64_t n);
// Copies of the entries that begin with `prefix` (bytes), in list order.
std::vector<std::string> completion_candidates(const std::vector<std::string>& list,
                                               std::string_view prefix);

// UTF-8 of a character list, and the characters of a text (ill-formed bytes as U+FFFD).
std::string utf8_of(std::u32string_view chars);
std::u32string chars_of(std::string_view text);

}  // namespace kestro::ui

// Full-screen drawing: the exact bytes of a small screen, each row's text, wrapping with a
// reopened colour, the screen buffer, scrolling and resizing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_test_util.h"
#include "ui/text.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;

// The shortest of the three status-row hints, used when the screen is too narrow for the others.
constexpr std::string_view kHint3 = "Enter 发送 send · PgUp/PgDn 滚动 · Ctrl+C 退出 quit";

// Counts occurrences that may overlap, since each search restarts one byte after the previous hit.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + 1))
    ++n;
  return n;
}

TEST_F(TermTest, RedrawOfAnEmptySmallScreenIsExact) {
  // Eight rows are laid out as header, room bar, message area in rows 3 to 5, divider, input and
  // status.
  TermUi ui = make(80, 8);
  ui.redraw_all();
  // The redraw resets the scroll region, sets the theme's terminal colours and base, clears the
  // screen and sets the window title. It then limits scrolling to the message area, rows 3 to 5.
  std::string want =
      "\x1b[r" + green.osc + base + "\x1b[H\x1b[2J" + "\x1b]2;KESTRO\x07" + "\x1b[3;5r";
  want +=
      row(1, paint(StyleSlot::brand, " KESTRO ") +
                 paint(StyleSlot::header,
                       std::string(26, ' ') + " bob · 在线 Online 2 · 运行 Up 2m · 03:04 UTC "));
  // The current room is highlighted, and "+5" is the unread badge of #dev.
  want +=
      row(2, paint(StyleSlot::dim, "房间 ROOMS ") + paint(StyleSlot::current_room, "▸#general 2") +
                 "  " + " #dev 1" + paint(StyleSlot::notice, " +5") + "  ");
  // Each empty row of the message area is cleared.
  want += "\x1b[3;1H\x1b[K\x1b[4;1H\x1b[K\x1b[5;1H\x1b[K";
  std::string rule;
  // The divider fills the row: its label is 28 columns wide, and 52 rule characters make up the
  // rest of the 80.
  for (int i = 0; i < 52; ++i) rule += "─";
  want +=
      row(6, paint(StyleSlot::dim, "── #general · 2 人在线 here ") + paint(StyleSlot::dim, rule));
  // At 80 columns the shortest hint is used, padded out to the connection status.
  want += row(8, paint(StyleSlot::dim, kHint3) + std::string(10, ' ') +
                     paint(StyleSlot::status, "● 已连接 CONNECTED"));
  // The input row is drawn last with its placeholder, and the cursor is parked after the
  // two-column prompt at row 7, column 3.
  want += "\x1b[7;1H" + base + paint(StyleSlot::prompt, "> ") +
          paint(StyleSlot::dim, "说点什么… Type a message…  /help 帮助 help") + base + "\x1b[K" +
          "\x1b[7;3H";
  EXPECT_EQ(ui.out, want);
}

TEST_F(TermTest, LiveMessageScrollsTheAreaAtItsBottomRow) {
  TermUi ui = make(80, 8);
  ui.redraw_all();
  ui.out.clear();
  EXPECT_TRUE(ui.add_message(system_line("hello")));
  const std::string line = paint(StyleSlot::dim, "[03:04] ") + paint(StyleSlot::dim, "-- hello");
  // A new message is written on the area's bottom row, and "\n\r" scrolls the region up one line.
  // The cursor is then returned to the input position.
  EXPECT_EQ(ui.out, "\x1b[5;1H" + base + "\n\r" + line + base + "\x1b[K" + "\x1b[7;3H");
}

TEST_F(TermTest, UnchangedRowIsNotWrittenAgain) {
  TermUi ui = make(80, 8);
  // write_row remembers each row's last text and writes nothing when the text is unchanged.
  ui.write_row(1, "abc");
  EXPECT_EQ(ui.out, row(1, "abc"));
  ui.write_row(1, "abc");
  EXPECT_EQ(ui.out, row(1, "abc"));
  ui.write_row(1, "abd");
  EXPECT_EQ(ui.out, row(1, "abc") + row(1, "abd"));
}

TEST_F(TermTest, RefreshWithNothingChangedWritesNothing) {
  chat::SessionHandle h = connect_quiet();
  TermUi ui = make_live(h);
  ui.redraw_all();
  ui.out.clear();
  // With nothing changed since the redraw, refreshing the status produces no output.
  ui.refresh_status();
  EXPECT_EQ(ui.out, "");
}

struct SizeCase {
  const char* name;
  std::uint64_t cols;
  std::uint64_t rows;
};

class TermTooSmall : public TermTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TermTooSmall, OnlyTheNoticeIsDrawn) {
  TermUi ui = make(GetParam().cols, GetParam().rows);
  ui.redraw_all();
  // Below 20 columns or 8 rows only the notice is shown, after the usual reset and clear.
  EXPECT_EQ(ui.out, "\x1b[r" + green.osc + base + "\x1b[H\x1b[2J窗口太小 · Window too small");
  ui.out.clear();
  // Messages are still stored while the drawing calls write nothing, so they can be shown once the
  // screen is large enough again.
  EXPECT_TRUE(ui.add_message(system_line("x")));
  ui.draw_input();
  ui.draw_divider();
  ui.place_cursor();
  EXPECT_EQ(ui.out, "");
  EXPECT_EQ(ui.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TermTooSmall,
                         ::testing::Values(SizeCase{"Cols19", 19, 8}, SizeCase{"Rows7", 20, 7},
                                           SizeCase{"Zero", 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TermTest, SmallestScreenLayout) {
  // 20 by 8 is the smallest size that gets the full layout.
  TermUi ui = make(20, 8);
  ui.redraw_all();
  EXPECT_NE(ui.out.find("\x1b[3;5r"), std::string::npos);
  EXPECT_NE(ui.out.find("\x1b[6;1H"), std::string::npos);        // divider
  EXPECT_NE(ui.out.find("\x1b[7;1H"), std::string::npos);        // input
  EXPECT_NE(ui.out.find("\x1b[8;1H"), std::string::npos);        // status
  EXPECT_EQ(ui.out.find("\x1b[6;1H\x1b[K"), std::string::npos);  // area is rows 3 to 5 only
}

struct HintCase {
  const char* name;
  std::uint64_t cols;
  int hint;  // 0, 1 or 2
};

class TermHint : public TermTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(TermHint, WidestHintThatFits) {
  // Listed widest first. The status row uses the widest hint that fits beside the connection
  // status.
  static const char* const kHints[] = {
      "Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Tab 补全 complete · Esc 清空 "
      "clear · Ctrl+C 退出 quit",
      "Enter 发送 send · ↑↓ 历史 history · PgUp/PgDn 滚动 scroll · Ctrl+C 退出 quit",
      "Enter 发送 send · PgUp/PgDn 滚动 · Ctrl+C 退出 quit"};
  TermUi ui = make(GetParam().cols, 8);
  ui.redraw_all();
  const std::string& status_row = ui.row_cache.at(8);
  EXPECT_TRUE(status_row.starts_with(paint(StyleSlot::dim, kHints[GetParam().hint]))) << status_row;
  // For the two wider hints, the padded row is one column narrower than the screen.
  if (GetParam().hint < 2) {
    EXPECT_EQ(display_width(status_row), GetParam().cols - 1);
  }
}

// The widest hint needs 133 columns and the middle one 96, so one column less falls back to the
// next hint.
INSTANTIATE_TEST_SUITE_P(Widths, TermHint,
                         ::testing::Values(HintCase{"W133", 133, 0}, HintCase{"W132", 132, 1},
                                           HintCase{"W96", 96, 1}, HintCase{"W95", 95, 2},
                                           HintCase{"W80", 80, 2}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TermTest, NarrowStatusRowIsCut) {
  TermUi ui = make(40, 8);
  ui.redraw_all();
  // At 40 columns even the shortest hint does not fit, so the row is cut to exactly the screen
  // width.
  EXPECT_EQ(display_width(ui.row_cache.at(8)), 40u);
}

struct UptimeCase {
  const char* name;
  std::int64_t seconds;
  const char* text;
};

class TermUptime : public TermTest, public ::testing::WithParamInterface<UptimeCase> {};

TEST_P(TermUptime, RoundedToTheMinute) {
  chat::SessionView v = fixed_view();
  v.uptime = std::chrono::seconds(GetParam().seconds);
  const std::string h = make(200, 8, v).header();
  EXPECT_NE(h.find(std::string("运行 Up ") + GetParam().text + " · 03:04 UTC "), std::string::npos)
      << h;
}

// Uptime is rounded to whole minutes, so 29 s gives 0m and 30 s gives 1m. 3,599 s rounds to 60
// minutes, shown as 1h 0m. 86,369 s is about 1,439.48 minutes, shown as 23h 59m. 86,370 s is
// exactly 1,439.5 minutes, which rounds up to one day and is shown as 1d 0h.
INSTANTIATE_TEST_SUITE_P(Table, TermUptime,
                         ::testing::Values(UptimeCase{"S29", 29, "0m"}, UptimeCase{"S30", 30, "1m"},
                                           UptimeCase{"S3599", 3599, "1h 0m"},
                                           UptimeCase{"S86369", 86369, "23h 59m"},
                                           UptimeCase{"S86370", 86370, "1d 0h"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TermTest, HeaderFallsBackToShortTextThenCuts) {
  // At 30 columns the long header text does not fit, so the short form is used: 8 columns of
  // brand, 6 of padding and 16 of text fill the row exactly.
  EXPECT_EQ(make(30, 8).header(),
            paint(StyleSlot::brand, " KESTRO ") +
                paint(StyleSlot::header, "      " + std::string(" bob · 2 online ")));
  chat::SessionView v = fixed_view();
  v.nick = std::string(40, 'n');
  // A header too long even in short form is cut to the screen width and still ends by restoring
  // the base colours.
  const std::string h = make(30, 8, v).header();
  EXPECT_EQ(display_width(h), 30u);
  EXPECT_TRUE(h.ends_with(base)) << h;
}

TEST_F(TermTest, HeaderShowsTheLocalTimeOfTheViewsZone) {
  chat::SessionView v = fixed_view();
  v.zone = chat::Zone::fixed(8 * 3600);
  // The clock follows the view's zone: 03:04 UTC shifted by eight hours is 11:04, labelled UTC+8.
  EXPECT_NE(make(200, 8, v).header().find("· 11:04 UTC+8 "), std::string::npos);
}

TEST_F(TermTest, RoomBarBadges) {
  chat::SessionView v = fixed_view();
  // Unread counts above 99 are shown as "+99+".
  v.rooms[1].unread = 150;
  chat::RoomTab mentioned;
  mentioned.label = "#ops";
  mentioned.members = 4;
  mentioned.unread = 3;
  mentioned.mentioned = true;
  v.rooms.push_back(mentioned);
  const std::string bar = make(200, 8, v).room_bar();
  EXPECT_NE(bar.find(" #dev 1" + paint(StyleSlot::notice, " +99+") + "  "), std::string::npos);
  // A room with a mention shows "@" and the count in the error style instead of the unread badge.
  EXPECT_NE(bar.find(" #ops 4" + paint(StyleSlot::error, " @3") + "  "), std::string::npos);
  EXPECT_EQ(bar.find(" +3"), std::string::npos);  // a mention shows no unread badge
}

TEST_F(TermTest, RoomBarTooLongEndsInEllipsis) {
  chat::SessionView v = fixed_view();
  for (int i = 0; i < 10; ++i) v.rooms.push_back(v.rooms[1]);
  // Ten extra tabs overflow 40 columns, so the bar is cut to exactly 40 and ends with an ellipsis.
  const std::string bar = make(40, 8, v).room_bar();
  EXPECT_EQ(display_width(bar), 40u);
  EXPECT_NE(bar.find("…"), std::string::npos);
}

TEST(TermBadge, UnreadBadgeText) {
  EXPECT_EQ(unread_badge_text(0), "0");
  EXPECT_EQ(unread_badge_text(99), "99");
  EXPECT_EQ(unread_badge_text(100), "99+");
}

TEST(TermVisible, CollectVisibleLinesReversesTheRange) {
  const std::vector<std::string> newest_first = {"e", "d", "c", "b", "a"};
  // The arguments select positions 1 to 3 of the newest-first list (d, c, b), which are returned
  // oldest first. An empty or inverted range gives nothing.
  EXPECT_EQ(collect_visible_lines(newest_first, 1, 4), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(collect_visible_lines(newest_first, 3, 3).empty());
  EXPECT_TRUE(collect_visible_lines(newest_first, 4, 2).empty());
}

TEST_F(TermTest, DividerShowsTopicMarksAndScrollState) {
  chat::SessionView v = fixed_view();
  v.topic = "news";
  v.muted = true;
  v.admin = true;
  TermUi ui = make(120, 8, v);
  ui.scroll = 7;
  ui.draw_divider();
  const std::string& d = ui.row_cache.at(6);
  // The divider shows the topic, then the [MUTED] and [ADMIN] marks, then the scroll state, padded
  // to the full width.
  EXPECT_TRUE(d.starts_with(paint(StyleSlot::dim, "── #general · 2 人在线 here · news ") +
                            paint(StyleSlot::error, "[MUTED] ") +
                            paint(StyleSlot::notice, "[ADMIN] ") +
                            paint(StyleSlot::notice, "↑ 已上翻 scrolled 7 · End 回到底部 bottom ")))
      << d;
  EXPECT_EQ(display_width(d), 120u);
  // With new lines pending, the count of new messages replaces the "scrolled" text.
  ui.new_lines = 3;
  ui.draw_divider();
  EXPECT_NE(ui.row_cache.at(6).find("↓ 3 条新消息 new · End"), std::string::npos);
}

// ---- input row ----

TEST_F(TermTest, InputRowScrollsToKeepTheCursorVisible) {
  TermUi ui = make(20, 8);  // avail 17
  ui.input = U"abcdefghijklmnopqrstuvwxyz";
  ui.cursor = ui.input.size();
  // Twenty columns minus the two-column prompt and one column kept for the cursor leave 17 for
  // text. With the cursor at the end, the view therefore shows the last 16 characters. With the
  // cursor at the start, it shows the first 17 and the cursor sits at column 3.
  auto [text, col] = ui.input_line();
  // The cursor sits at column 19 (W - 1) after the last 16 characters.
  EXPECT_EQ(col, 19u);
  EXPECT_EQ(text, paint(StyleSlot::prompt, "> ") + "klmnopqrstuvwxyz");
  ui.cursor = 0;
  std::tie(text, col) = ui.input_line();
  EXPECT_EQ(col, 3u);
  EXPECT_EQ(text, paint(StyleSlot::prompt, "> ") + "abcdefghijklmnopq");
}

TEST_F(TermTest, InputRowCountsWideCharactersTwice) {
  TermUi ui = make(20, 8);
  ui.input = U"你好你好你好你好你好";  // 20 columns
  ui.cursor = ui.input.size();
  auto [text, col] = ui.input_line();
  EXPECT_EQ(col, 19u);  // 8 characters (16 columns) before the cursor
  EXPECT_EQ(text, paint(StyleSlot::prompt, "> ") + "你好你好你好你好");
}

TEST_F(TermTest, ZeroWidthCharacterTakesACellButNoCursorColumn) {
  TermUi ui = make(20, 8);
  ui.input = U"a\u200Db";
  ui.cursor = 3;
  auto [text, col] = ui.input_line();
  EXPECT_EQ(col, 5u);  // 2 + width("a", ZWJ, "b") = 2 + 2, then + 1
  EXPECT_EQ(text, paint(StyleSlot::prompt, "> ") + "a\u200Db");
}

TEST_F(TermTest, EmptyInputHintIsCut) {
  TermUi ui = make(20, 8);  // avail 17
  auto [text, col] = ui.input_line();
  // The empty-input placeholder is cut to the same 17 columns.
  EXPECT_EQ(col, 3u);
  EXPECT_EQ(text, paint(StyleSlot::prompt, "> ") + paint(StyleSlot::dim, "说点什么… Type a "));
}

// ---- message lines ----

TEST_F(TermTest, WideLineWrapsAtAreaWidthMinusEight) {
  TermUi ui = make(80, 24);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "word ";
  text += "end";
  // Wrapped pieces are 8 columns narrower than the 79-column area, which leaves room for the
  // 8-space indent of each continuation, so every line stays within 79 columns.
  const std::vector<std::string> lines = ui.message_lines(*system_line(text));
  ASSERT_GT(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(display_width(lines[i]), 79u) << i;
    if (i > 0) {
      EXPECT_TRUE(lines[i].starts_with("        ")) << i;
    }
  }
  // The first piece breaks at the last space within 71 columns: "[03:04] -- " and 12 words.
  EXPECT_EQ(display_width(lines[0]), 70u);
}

TEST_F(TermTest, ContinuationReopensTheOpenColour) {
  TermUi ui = make(30, 8);  // area 29, pieces of 21
  const std::string sm = green.style(StyleSlot::self_mention).start;
  const std::vector<std::string> lines =
      ui.message_lines(*chat_line("alice", "bob hello there friend"));
  ASSERT_EQ(lines.size(), 2u);
  // The text starts with our nick "bob", so the body is drawn in the self-mention style after a "»
  // " marker.
  EXPECT_EQ(lines[0], paint(StyleSlot::dim, "[03:04] ") + "<" +
                          paint_nick("bob", green, true, "alice") + "> " + sm + "» bob");
  // The continuation reopens the self-mention colour after its indent, and the line closes with
  // the base sequence.
  EXPECT_EQ(lines[1], "        " + sm + "hello there friend " + base);
}

TEST_F(TermTest, LinesThatFitAreUnchanged) {
  TermUi ui = make(80, 8);
  const chat::MessagePtr m = chat_line("alice", "hi");
  // A message that fits on one line is returned exactly as format_message produces it.
  EXPECT_EQ(ui.message_lines(*m), format_message(ui.format, *m, clock.utc_now()));
}

// ---- buffer and scrolling ----

TEST_F(TermTest, BufferKeepsTheNewest500) {
  TermUi ui = make(80, 24);
  // Adding the 501st message drops the oldest, so "m1" comes first.
  for (int i = 0; i < 501; ++i) ui.add_message(system_line("m" + std::to_string(i)));
  ASSERT_EQ(ui.messages.size(), 500u);
  EXPECT_EQ(ui.messages.front()->text, "m1");
}

TEST_F(TermTest, HistoryBatchKeepsItsLast500) {
  TermUi ui = make(80, 24);
  // A history batch of 800 keeps only its newest 500, h300 to h799.
  EXPECT_TRUE(ui.add_message(history_batch(800, "h")));
  ASSERT_EQ(ui.messages.size(), 500u);
  EXPECT_EQ(ui.messages.front()->text, "h300");
  EXPECT_EQ(ui.messages.back()->text, "h799");
}

TEST_F(TermTest, HistoryBatchAfterLiveMessages) {
  TermUi ui = make(80, 24);
  for (int i = 0; i < 300; ++i) ui.add_message(system_line("live" + std::to_string(i)));
  // The history is appended after the 300 live lines. Of the 700 messages, the oldest 200 live
  // lines are dropped, which leaves live200 to live299 at indices 0 to 99 and h0 at index 100.
  ui.add_message(history_batch(400, "h"));
  ASSERT_EQ(ui.messages.size(), 500u);
  EXPECT_EQ(ui.messages.front()->text, "live200");
  EXPECT_EQ(ui.messages[99]->text, "live299");
  EXPECT_EQ(ui.messages[100]->text, "h0");
}

TEST_F(TermTest, EmptyHistoryBatchDoesNothing) {
  TermUi ui = make(80, 24);
  ui.add_message(history_batch(0, "h"));
  EXPECT_TRUE(ui.messages.empty());
  // An empty batch adds no messages and writes no output.
  EXPECT_EQ(ui.out, "");
}

TEST_F(TermTest, StatusMayChangeOnlyForServerKinds) {
  TermUi ui = make(80, 24);
  using K = chat::MessageKind;
  // add_message returns true only for kinds that may change the status view. Chat, actions and
  // direct messages return false.
  for (const K k : {K::Chat, K::Action, K::DmIn, K::DmOut}) {
    chat::Message m = chat::Message::make(k, "x", "", clock.utc_now());
    EXPECT_FALSE(ui.add_message(std::make_shared<const chat::Message>(m)));
  }
  for (const K k : {K::System, K::Info, K::Error, K::Notice, K::Mention}) {
    chat::Message m = chat::Message::make(k, "x", "", clock.utc_now());
    EXPECT_TRUE(ui.add_message(std::make_shared<const chat::Message>(m)));
  }
}

TEST_F(TermTest, FewLinesSitAtTheBottomOfTheArea) {
  // When the lines fit in the area, the scroll offset and the new-line count are both reset. The
  // line sits on the bottom row with blank rows above it.
  TermUi ui = make(80, 8);  // 3 rows
  ui.messages.push_back(system_line("only"));
  ui.scroll = 9;
  ui.new_lines = 4;
  ui.draw_messages();
  EXPECT_EQ(ui.scroll, 0u);
  EXPECT_EQ(ui.new_lines, 0u);
  const std::string line = paint(StyleSlot::dim, "[03:04] ") + paint(StyleSlot::dim, "-- only");
  EXPECT_EQ(ui.out, "\x1b[3;1H\x1b[K\x1b[4;1H\x1b[K\x1b[5;1H" + line + base + "\x1b[K");
}

TEST_F(TermTest, ScrollIsClampedAtTheOldestLine) {
  // Ten lines in three rows allow a scroll of at most 7, which shows m0 to m2.
  TermUi ui = make(80, 8);  // 3 rows
  for (int i = 0; i < 10; ++i) ui.messages.push_back(system_line("m" + std::to_string(i)));
  ui.scroll = 4000;
  ui.new_lines = 2;
  ui.draw_messages();
  EXPECT_EQ(ui.scroll, 7u);
  EXPECT_EQ(ui.new_lines, 2u);  // more lines than rows: the count stays
  EXPECT_NE(
      ui.out.find("\x1b[3;1H" + paint(StyleSlot::dim, "[03:04] ") + paint(StyleSlot::dim, "-- m0")),
      std::string::npos)
      << ui.out;
  EXPECT_NE(ui.out.find("-- m2"), std::string::npos);
  EXPECT_EQ(ui.out.find("-- m3"), std::string::npos);
}

TEST_F(TermTest, ScrolledUpArrivalsMoveNothingButTheCount) {
  TermUi ui = make(80, 8);
  for (int i = 0; i < 10; ++i) ui.add_message(system_line("m" + std::to_string(i)));
  // While scrolled up, each arrival raises the scroll by one so the view stays on the same lines.
  // Only the new-line count on the divider is redrawn.
  ui.scroll = 2;
  ui.out.clear();
  ui.add_message(system_line("new"));
  EXPECT_EQ(ui.scroll, 3u);
  EXPECT_EQ(ui.new_lines, 1u);
  EXPECT_EQ(count(ui.out, "\n\r"), 0u);                  // nothing scrolled into the area
  EXPECT_EQ(ui.out.find("\x1b[7;"), std::string::npos);  // cursor untouched
  EXPECT_NE(ui.out.find("↓ 1 条新消息 new"), std::string::npos);
}

TEST_F(TermTest, ResizeToTooSmallAndBackShowsCollectedMessages) {
  TermUi ui = make(80, 8);
  ui.redraw_all();
  // At 10 by 5 the screen is too small, so the message is stored but not drawn.
  ui.resize(10, 5);
  ui.out.clear();
  ui.add_message(system_line("while small"));
  EXPECT_EQ(ui.out, "");
  ui.scroll = 1;
  // Growing back resets the scroll and redraws, showing the message stored while the screen was
  // small.
  ui.resize(80, 8);
  EXPECT_EQ(ui.scroll, 0u);
  EXPECT_NE(ui.out.find("\x1b[5;1H" + paint(StyleSlot::dim, "[03:04] ") +
                        paint(StyleSlot::dim, "-- while small")),
            std::string::npos)
      << ui.out;
}

TEST_F(TermTest, HugeSizeFromTheClientIsClamped) {
  TermUi ui = make(80, 24);
  // Sizes from the client are clamped to kTermMaxCols and kTermMaxRows, which keeps the redraw
  // output bounded. The scroll region ends three rows above the clamped bottom.
  ui.resize(0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(ui.cols, kTermMaxCols);
  EXPECT_EQ(ui.rows, kTermMaxRows);
  EXPECT_LT(ui.out.size(), 100000u);
  EXPECT_NE(ui.out.find("\x1b[3;509r"), std::string::npos);
}

TEST_F(TermTest, ThemeChangeRedrawsWithTheNewTheme) {
  chat::SessionHandle h = connect_quiet();
  TermUi ui = make_live(h);
  ui.redraw_all();
  ASSERT_EQ(ui.theme().name, "green");
  (void)hub->input(h.id, "/theme dark");
  ui.out.clear();
  // The theme change is picked up on the next status refresh, which redraws from the start with
  // the new theme's colours.
  ui.refresh_status();
  EXPECT_EQ(ui.theme().name, "dark");
  EXPECT_TRUE(ui.out.starts_with("\x1b[r" + Theme::by_name("dark").osc)) << ui.out;
}

}  // namespace
}  // namespace kestro::ui

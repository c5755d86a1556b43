// Full-screen line editing: inserting and deleting, cursor keys, Ctrl-U/W/K, the input
// limit and pastes, history, Enter reaching the hub, quitting, scroll keys and the bell.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "term_test_util.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;
using K = KeyEvent::Kind;

class TermEdit : public TermTest {
 protected:
  // Each character goes through apply_key separately; a failing ASSERT here returns only from this
  // helper, so the calling test keeps running.
  static void type(TermUi& ui, std::u32string_view text) {
    for (const char32_t c : text) ASSERT_FALSE(ui.apply_key(KeyEvent::character(c)).end);
  }
  static TermUi::KeyResult press(TermUi& ui, K k, int times = 1) {
    TermUi::KeyResult r;
    // Returns the result of the last press only; with times at 0 it returns a default-constructed
    // KeyResult.
    for (int i = 0; i < times; ++i) r = ui.apply_key(KeyEvent::key(k));
    return r;
  }
  static void send(TermUi& ui, std::u32string_view line) {
    // Nothing here checks that type succeeded, so Enter is still pressed after a failed character.
    type(ui, line);
    ASSERT_FALSE(press(ui, K::Enter).end);
  }
  // Converts the input buffer, which is held as UTF-32, to UTF-8 so it can be compared with narrow
  // literals.
  static std::string text(const TermUi& ui) { return utf8_of(ui.input); }
};

TEST_F(TermEdit, InsertAndMoveAndDelete) {
  TermUi ui = make(80, 24);
  type(ui, U"helo");
  press(ui, K::Left);
  // Left from the end of "helo" puts the cursor at 3, so the inserted "l" lands before the final
  // "o" and the cursor moves on to 4.
  type(ui, U"l");
  EXPECT_EQ(text(ui), "hello");
  EXPECT_EQ(ui.cursor, 4u);
  press(ui, K::Home);
  EXPECT_EQ(ui.cursor, 0u);
  // Left at position 0 is clamped and the cursor stays at 0, just as Right at the end stays at 4.
  press(ui, K::Left);
  EXPECT_EQ(ui.cursor, 0u);
  press(ui, K::Delete);
  EXPECT_EQ(text(ui), "ello");
  press(ui, K::Backspace);  // nothing before the cursor
  EXPECT_EQ(text(ui), "ello");
  press(ui, K::End);
  press(ui, K::Right);
  EXPECT_EQ(ui.cursor, 4u);
  press(ui, K::Backspace);
  press(ui, K::Delete);  // nothing after the cursor
  EXPECT_EQ(text(ui), "ell");
  press(ui, K::Left);
  // With the cursor at 2 in "ell", Ctrl-D deletes the character under the cursor, the second "l".
  // On an empty input it quits instead.
  EXPECT_FALSE(press(ui, K::CtrlD).end);  // not empty: deletes
  EXPECT_EQ(text(ui), "el");
}

TEST_F(TermEdit, WideCharactersAreOneCharacterEach) {
  TermUi ui = make(80, 24);
  // Each wide character takes one slot in the input and in the cursor, even though it is drawn two
  // columns wide.
  type(ui, U"你好x");
  press(ui, K::Left);
  press(ui, K::Backspace);
  EXPECT_EQ(text(ui), "你x");
  EXPECT_EQ(ui.cursor, 1u);
  // The column is derived as follows: the two columns of "> " plus two for the wide character make
  // 4, so the cursor sits at column 5.
  EXPECT_EQ(ui.input_line().second, 5u);  // after "> " and one wide character
}

TEST_F(TermEdit, NonPrintableCharactersAreDroppedButTheRowIsRedrawn) {
  TermUi ui = make(80, 24);
  // The character is refused, but apply_key still redraws the input row. That row is row 23 of a
  // 24-row screen.
  ui.apply_key(KeyEvent::character(U'\u202E'));  // a bidirectional override
  EXPECT_TRUE(ui.input.empty());
  EXPECT_NE(ui.out.find("\x1b[23;1H"), std::string::npos);
}

TEST_F(TermEdit, CtrlUKeepsTheTextAfterTheCursor) {
  TermUi ui = make(80, 24);
  type(ui, U"hello world");
  // From the end of "hello world" (11 characters), five presses of Left leave the cursor at 6,
  // just before "world".
  press(ui, K::Left, 5);
  press(ui, K::CtrlU);
  EXPECT_EQ(text(ui), "world");
  EXPECT_EQ(ui.cursor, 0u);
}

TEST_F(TermEdit, CtrlWRemovesTheWordAndSpacesBeforeTheCursor) {
  TermUi ui = make(80, 24);
  // The first Ctrl-W removes the two trailing spaces and "bar". The second removes "foo" together
  // with its trailing space, which leaves nothing.
  type(ui, U"foo bar  ");
  press(ui, K::CtrlW);
  EXPECT_EQ(text(ui), "foo ");
  EXPECT_EQ(ui.cursor, 4u);
  press(ui, K::CtrlW);
  EXPECT_EQ(text(ui), "");
}

TEST_F(TermEdit, CtrlKRemovesToTheEnd) {
  TermUi ui = make(80, 24);
  type(ui, U"keep drop");
  // Five presses of Left from 9 leave the cursor at 4, so Ctrl-K removes " drop".
  press(ui, K::Left, 5);
  press(ui, K::CtrlK);
  EXPECT_EQ(text(ui), "keep");
}

TEST_F(TermEdit, TypingStopsAtTheInputLimit) {
  TermUi ui = make(80, 24);  // max_len 500: 564 characters
  // The cap is a count of characters. The surplus keys are dropped, and each of them is still
  // reported as not ending the session.
  type(ui, std::u32string(600, U'x'));
  EXPECT_EQ(ui.input.size(), 564u);
}

TEST_F(TermEdit, LongTypedChunkKeepsItsOutputBounded) {
  TermUi ui = make(500, 24);
  // All 4000 keys arrive in one apply_keys call. The later test with 500 columns gives the same
  // 564, so the cap does not follow the width here.
  const std::vector<KeyEvent> keys(4000, KeyEvent::character(U'x'));
  EXPECT_FALSE(ui.apply_keys(keys).end);
  EXPECT_EQ(ui.input.size(), 564u);
  EXPECT_LT(ui.out.size(), kTermKeyOutputLimit + 65536);
  // What was dropped is replaced by one full redraw that ends with the input row.
  EXPECT_NE(ui.out.find("\x1b[H\x1b[2J"), std::string::npos);
  // After the full redraw, the last thing written puts the cursor back on row 23, at column 499 of
  // this 500-column screen.
  EXPECT_TRUE(ui.out.ends_with("\x1b[23;499H")) << ui.out.substr(ui.out.size() - 40);
}

TEST_F(TermEdit, ChunkStopsAtAnEndingKey) {
  TermUi ui = make(80, 24);
  // Ctrl-C ends the session even when the input holds text. The "b" after it is never applied, so
  // the chunk stops at the first key that ends.
  const TermUi::KeyResult r = ui.apply_keys(
      {KeyEvent::character(U'a'), KeyEvent::key(K::CtrlC), KeyEvent::character(U'b')});
  EXPECT_TRUE(r.end);
  EXPECT_EQ(utf8_of(ui.input), "a");
}

TEST_F(TermEdit, PasteIsCutAtTheInputLimit) {
  TermUi ui = make(80, 24);
  // A paste is cut to the same 564-character cap as typing.
  ui.apply_key(KeyEvent::paste(std::string(1000, 'p')));
  EXPECT_EQ(ui.input.size(), 564u);
}

TEST_F(TermEdit, PasteFlattensLineEndsAndDropsControls) {
  TermUi ui = make(80, 24);
  type(ui, U"[]");
  press(ui, K::Left);
  // CRLF, a lone LF, a lone CR and a tab each become one space, and ESC is dropped. The literal is
  // split so that "f" is not read as part of the hex escape. That gives ten pasted characters, so
  // the cursor moves from 1 to 11.
  ui.apply_key(
      KeyEvent::paste("a\r\nb\tc\nd\re\x1b"
                      "f"));
  EXPECT_EQ(text(ui), "[a b c d ef]");
  EXPECT_EQ(ui.cursor, 11u);
}

TEST_F(TermEdit, EscEmptiesTheInputAndReturnsToTheBottom) {
  TermUi ui = make(80, 8);
  // Ten messages on an 8-row screen give the view enough lines to be scrolled away from the
  // bottom.
  for (int i = 0; i < 10; ++i) ui.add_message(system_line("m"));
  type(ui, U"draft");
  ui.scroll = 3;
  ui.new_lines = 2;
  // Esc both clears the draft and returns the view to the bottom, and it resets the unseen-line
  // count.
  press(ui, K::Esc);
  EXPECT_EQ(text(ui), "");
  EXPECT_EQ(ui.scroll, 0u);
  EXPECT_EQ(ui.new_lines, 0u);
}

// ---- Enter and the hub ----

TEST_F(TermEdit, EnterSendsTheLineToTheHub) {
  chat::SessionHandle me = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  // make_live uses the hub's real session, so Enter goes through the hub and reaches the other
  // connected session.
  TermUi ui = make_live(me);
  send(ui, U"hello there");
  EXPECT_EQ(text(ui), "");
  EXPECT_EQ(ui.cursor, 0u);
  std::vector<std::string> got;
  for (const auto& m : drain(other))
    if (m->kind == chat::MessageKind::Chat) got.push_back(m->text);
  EXPECT_EQ(got, std::vector<std::string>{"hello there"});
  // A sent line is stored in history exactly as typed.
  EXPECT_EQ(ui.history, std::vector<std::string>{"hello there"});
}

TEST_F(TermEdit, BlankLineIsNeitherSentNorStored) {
  chat::SessionHandle me = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  TermUi ui = make_live(me);
  // A line of spaces only is still cleared from the input, but nothing goes to the hub and nothing
  // is added to history.
  send(ui, U"   ");
  EXPECT_EQ(text(ui), "");
  EXPECT_TRUE(ui.history.empty());
  EXPECT_TRUE(drain(other).empty());
}

TEST_F(TermEdit, QuitCommandEndsWithBye) {
  chat::SessionHandle me = connect_quiet();
  TermUi ui = make_live(me);
  type(ui, U"/quit");
  // The /quit result carries the same farewell text as Ctrl-C.
  const TermUi::KeyResult r = press(ui, K::Enter);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.final, "再见！Bye!");
}

TEST_F(TermEdit, ClearCommandEmptiesTheBuffer) {
  chat::SessionHandle me = connect_quiet();
  TermUi ui = make_live(me);
  for (int i = 0; i < 5; ++i) ui.add_message(system_line("m"));
  // Setting scroll by hand shows that /clear resets the view position as well as the messages.
  ui.scroll = 2;
  send(ui, U"/clear");
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(ui.scroll, 0u);
}

TEST_F(TermEdit, CtrlCAndCtrlDOnEmptyInputQuit) {
  TermUi ui = make(80, 24);
  type(ui, U"x");
  // Ctrl-C quits even though the input holds "x". Ctrl-D quits only on an empty input (compare the
  // earlier test, where it deletes).
  TermUi::KeyResult r = press(ui, K::CtrlC);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.final, "再见！Bye!");
  TermUi empty = make(80, 24);
  r = press(empty, K::CtrlD);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.final, "再见！Bye!");
}

// ---- history ----

TEST_F(TermEdit, HistoryStoresDistinctNeighboursAndKeeps50) {
  chat::SessionHandle me = connect_quiet();
  TermUi ui = make_live(me);
  // A repeat of the newest entry is not stored again. A line that repeats an older, non-adjacent
  // entry is stored.
  send(ui, U"/who");
  send(ui, U"/who");
  EXPECT_EQ(ui.history.size(), 1u);
  send(ui, U"/help");
  send(ui, U"/who");
  EXPECT_EQ(ui.history, (std::vector<std::string>{"/who", "/help", "/who"}));
  for (int i = 0; i < 48; ++i)
    send(ui, U"/tz utc" + std::u32string(static_cast<std::size_t>(i % 2), U' '));
  EXPECT_EQ(ui.history.size(), 50u);
  EXPECT_EQ(ui.history.front(), "/help");  // the 51st pushed out the oldest
  // After a send, history_index equals the history size, one past the newest entry, which means no
  // entry is being browsed.
  EXPECT_EQ(ui.history_index, 50u);
}

TEST_F(TermEdit, UpOnAnEmptyHistoryChangesNothing) {
  TermUi ui = make(80, 24);
  type(ui, U"draft");
  // With no history there is nothing to browse, so the draft is neither replaced nor saved.
  press(ui, K::Up);
  EXPECT_EQ(text(ui), "draft");
  EXPECT_EQ(ui.saved_line, "");
}

TEST_F(TermEdit, BrowsingReturnsToTheTypedText) {
  TermUi ui = make(80, 24);
  ui.history = {"one", "two"};
  // An index equal to the size marks the state of not browsing.
  ui.history_index = 2;
  type(ui, U"draft");
  // The first Up saves "draft" into saved_line and shows the newest entry.
  press(ui, K::Up);
  EXPECT_EQ(text(ui), "two");
  press(ui, K::Up);
  EXPECT_EQ(text(ui), "one");
  EXPECT_EQ(ui.cursor, 3u);
  press(ui, K::Up);  // stays at the oldest
  EXPECT_EQ(text(ui), "one");
  press(ui, K::Down);
  // Two presses of Down move from "one" back to "two", and then past the newest entry back to the
  // saved draft.
  press(ui, K::Down);
  EXPECT_EQ(text(ui), "draft");
  press(ui, K::Down);
  EXPECT_EQ(text(ui), "draft");
}

TEST_F(TermEdit, EscWhileBrowsingThenUpSavesTheEmptyInput) {
  TermUi ui = make(80, 24);
  ui.history = {"one", "two"};
  ui.history_index = 2;
  type(ui, U"draft");
  press(ui, K::Up);
  press(ui, K::Esc);
  EXPECT_EQ(text(ui), "");
  EXPECT_EQ(ui.saved_line, "draft");  // Esc leaves it alone
  // saved_line becomes empty here, which shows that Esc also left browsing. Up therefore saves the
  // empty input again instead of moving further back.
  press(ui, K::Up);
  EXPECT_EQ(ui.saved_line, "");
  press(ui, K::Down);
  EXPECT_EQ(text(ui), "");
}

// ---- scroll keys ----

TEST_F(TermEdit, PageKeysMoveByTheAreaHeightLessTwo) {
  TermUi ui = make(80, 24);
  for (int i = 0; i < 100; ++i) ui.add_message(system_line("m" + std::to_string(i)));
  ui.out.clear();
  press(ui, K::PageUp);
  // The message area here is 19 rows, and a page is 19 - 2 = 17 lines. Two PageUps reach 34, and
  // one PageDown returns to 17.
  EXPECT_EQ(ui.scroll, 17u);
  EXPECT_EQ(ui.out.find("\x1b[23;1H"), std::string::npos);  // the input row stays
  press(ui, K::PageUp);
  press(ui, K::PageDown);
  EXPECT_EQ(ui.scroll, 17u);
  ui.new_lines = 5;
  // PageDown from 17 reaches the bottom at 0, which also clears the count of unseen lines.
  press(ui, K::PageDown);
  EXPECT_EQ(ui.scroll, 0u);
  EXPECT_EQ(ui.new_lines, 0u);
  ui.out.clear();
  press(ui, K::PageDown);  // already at the bottom: nothing drawn
  EXPECT_EQ(ui.out, "");
}

TEST_F(TermEdit, HomeOnEmptyInputGoesToTheOldestLineAndEndReturns) {
  // Home and End scroll only when the input is empty; with text, the earlier test shows them
  // moving the cursor.
  TermUi ui = make(80, 24);  // 19 rows
  for (int i = 0; i < 100; ++i) ui.add_message(system_line("m" + std::to_string(i)));
  press(ui, K::Home);
  // Scrolling to the oldest line gives 100 messages minus 19 visible rows, which is 81.
  EXPECT_EQ(ui.scroll, 81u);
  // Row 3 is the top of the message area, so the oldest message, m0, is drawn there in the dim
  // style.
  EXPECT_NE(
      ui.out.find("\x1b[3;1H" + paint(StyleSlot::dim, "[03:04] ") + paint(StyleSlot::dim, "-- m0")),
      std::string::npos);
  ui.add_message(system_line("late"));
  // A message that arrives while the view is scrolled up is counted as unseen instead of moving
  // the view.
  EXPECT_EQ(ui.new_lines, 1u);
  press(ui, K::End);
  EXPECT_EQ(ui.scroll, 0u);
  EXPECT_EQ(ui.new_lines, 0u);
  ui.out.clear();
  press(ui, K::End);  // at the bottom with an empty input: nothing
  EXPECT_EQ(ui.out, "");
}

TEST_F(TermEdit, CtrlLRedrawsEverything) {
  TermUi ui = make(80, 24);
  ui.redraw_all();
  ui.out.clear();
  press(ui, K::CtrlL);
  // Ctrl-L first resets the scroll region and then sets it again to rows 3 to 21, the message area
  // of a 24-row screen.
  EXPECT_TRUE(ui.out.starts_with("\x1b[r")) << ui.out;
  EXPECT_NE(ui.out.find("\x1b[3;21r"), std::string::npos);
}

// ---- delivery batch and bell ----

class TermBell : public TermEdit {
 protected:
  void SetUp() override {
    TermEdit::SetUp();
    // Every TermBell test uses this one hub session, so nick(h) is the nick that a mention has to
    // contain.
    h = connect_quiet();
  }
  // A line from another user that contains our own nick, which counts as a mention.
  chat::MessagePtr mention() { return chat_line("alice", "hey " + nick(h)); }
  // Counts BEL characters in all output written so far, so the totals add up over several batches.
  static long bells(const TermUi& ui) { return std::count(ui.out.begin(), ui.out.end(), '\a'); }
  chat::SessionHandle h;
};

TEST_F(TermBell, MentionsOneAndAHalfSecondsApartRingOnce) {
  TermUi ui = make_live(h);
  const core::Instant t0 = clock.now();
  ui.show_batch({mention()}, t0);
  // 1.5 s after the ring at t0 is too soon, so this mention stays silent.
  ui.show_batch({mention()}, t0 + 1500ms);
  EXPECT_EQ(bells(ui), 1);
  // The gap is measured from the last ring, not from the last mention: 2.5 s after t0 rings again.
  ui.show_batch({mention()}, t0 + 2500ms);
  EXPECT_EQ(bells(ui), 2);
}

TEST_F(TermBell, ExactlyTwoSecondsOrAnEarlierClockIsTooSoon) {
  TermUi ui = make_live(h);
  const core::Instant t0 = clock.now();
  ui.show_batch({mention()}, t0);
  // The gap has to be more than 2 s, so exactly 2 s is refused, and so is a time earlier than the
  // last ring.
  ui.show_batch({mention()}, t0 + 2s);
  ui.show_batch({mention()}, t0 - 5s);
  EXPECT_EQ(bells(ui), 1);
}

TEST_F(TermBell, BellComesAfterTheDrawing) {
  TermUi ui = make_live(h);
  ui.show_batch({mention(), system_line("after")}, clock.now());
  EXPECT_EQ(bells(ui), 1);
  // The BEL is written after the whole batch, including the later system line.
  EXPECT_TRUE(ui.out.ends_with("\a")) << ui.out;
}

TEST_F(TermBell, NoBellWhenOffOrForOwnOrHistoryLines) {
  TermUi ui = make_live(h);
  chat::Message own = *chat_line(nick(h), "me, " + nick(h));
  chat::Message old = *mention();
  old.is_history = true;
  // The batch holds our own line naming ourselves, a mention replayed from history, and a system
  // line that holds our nick. None of these ring.
  ui.show_batch({std::make_shared<const chat::Message>(own),
                 std::make_shared<const chat::Message>(old), system_line(nick(h))},
                clock.now());
  EXPECT_EQ(bells(ui), 0);
  chat::Message dm =
      chat::Message::direct(clock.utc_now(), "alice", nick(h), "psst", chat::MessageKind::DmIn);
  // An incoming direct message rings even though it does not name us.
  ui.show_batch({std::make_shared<const chat::Message>(dm)}, clock.now());
  EXPECT_EQ(bells(ui), 1);

  (void)hub->input(h.id, "/bell off");  // through the hub, which publishes the flag
  drain(h);
  // A fresh TermUi picks up the view with the bell off, which the hub published after /bell off.
  TermUi off = make_live(h);
  off.show_batch({mention()}, clock.now());
  EXPECT_EQ(bells(off), 0);
}

TEST_F(TermBell, ChatBatchesDrawAndRingWithoutTheHubLock) {
  TermUi ui = make_live(h);
  const std::vector<chat::MessagePtr> batch = {chat_line("alice", "plain words"), mention()};
  // The helper must return true, and that happens only if show_batch finishes while the hub is
  // held locked, so drawing and ringing must not take the hub's lock.
  ASSERT_TRUE(chat::runs_while_hub_locked(*hub, [&] { ui.show_batch(batch, clock.now()); }));
  EXPECT_EQ(bells(ui), 1);
  EXPECT_NE(ui.out.find("» hey " + nick(h)), std::string::npos);
}

TEST_F(TermBell, RenameAndBellFromTheHubApplyToTheNextBatch) {
  TermUi ui = make_live(h);
  (void)hub->input(h.id, "/nick Zoe");
  drain(h);
  // The batch picks up the new nick from the hub, so the lower-case "zoe" counts as a mention of
  // "Zoe".
  ui.show_batch({chat_line("alice", "hey zoe")}, clock.now());
  EXPECT_EQ(ui.view.nick, "Zoe");
  EXPECT_EQ(bells(ui), 1);
  EXPECT_NE(ui.out.find("» hey zoe"), std::string::npos);
  (void)hub->input(h.id, "/bell off");
  drain(h);
  // Five seconds later is well past the gap, so the unchanged count comes only from the bell being
  // off.
  ui.show_batch({chat_line("alice", "hey zoe")}, clock.now() + 5s);
  EXPECT_EQ(bells(ui), 1);
}

// ---- texts ----

TEST_F(TermEdit, FarewellText) {
  chat::SessionHandle h = connect_quiet();
  EXPECT_EQ(farewell_text(h.control), "再见！Bye!");
  chat::HubTestPeer::disconnect(*hub, h.id, "kicked for spam", chat::RoomEvent::Kicked);
  // A kick with a reason turns the farewell into the disconnect text followed by that reason.
  EXPECT_EQ(farewell_text(h.control), "已断开 Disconnected: kicked for spam");
  chat::SessionHandle quiet = connect_quiet();
  chat::HubTestPeer::disconnect(*hub, quiet.id, "", chat::RoomEvent::Left);
  // Leaving with an empty reason falls back to the plain bye text.
  EXPECT_EQ(farewell_text(quiet.control), "再见！Bye!");
}

TEST(TermText, PrintableCharsSkipsRefusedCharactersWithoutCountingThem) {
  // The limit of 2 counts only characters that are kept. The BEL and U+200E are skipped without
  // using up the limit, so "c" is the one cut.
  EXPECT_EQ(printable_chars(U"a\u0007b\u200Ec", 2), U"ab");
  EXPECT_EQ(printable_chars(U"abc", 0), U"");
  EXPECT_EQ(bye_text(), "再见！Bye!");
}

}  // namespace
}  // namespace kestro::ui

// Plain mode: the input decoder in echo and raw mode, the view's prompt, backlog and
// farewell output, the bell rule, and the loop against a real hub session.
#include "ui/plain.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "front_end_test_util.h"
#include "hub_test_util.h"
#include "test_util.h"
#include "ui/plain_loop.h"
#include "ui/session_io.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;

// Events as short strings so a table can state them.
std::vector<std::string> describe(const std::vector<PlainEvent>& evs) {
  // Alternatives without a branch below add nothing, so a table would not see them.
  std::vector<std::string> out;
  for (const PlainEvent& e : evs) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Only CharAdded and CharErased carry a code point; it is encoded as UTF-8 so a table
          // can state it as a literal such as "add:é".
          std::string c;
          if constexpr (std::is_same_v<T, PlainEvent::CharAdded> ||
                        std::is_same_v<T, PlainEvent::CharErased>)
            core::append_utf8(c, v.c);
          if constexpr (std::is_same_v<T, PlainEvent::EchoText>) out.push_back("echo:" + v.text);
          if constexpr (std::is_same_v<T, PlainEvent::CharAdded>) out.push_back("add:" + c);
          if constexpr (std::is_same_v<T, PlainEvent::CharErased>) out.push_back("erase:" + c);
          if constexpr (std::is_same_v<T, PlainEvent::LineCleared>) out.push_back("clear");
          if constexpr (std::is_same_v<T, PlainEvent::Line>) out.push_back("line:" + v.text);
          if constexpr (std::is_same_v<T, PlainEvent::Quit>) out.push_back("quit");
        },
        e.v);
  }
  return out;
}

using V = std::vector<std::string>;

// Events from every feed are joined into one list, so a case checks that state such as a partial
// UTF-8 character or an escape sequence carries over from one feed call to the next.
struct FeedCase {
  const char* name;
  bool echo;
  std::vector<std::string> feeds;  // one data message each
  V events;                        // of all feeds together
};

class PlainInputFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(PlainInputFeed, Events) {
  const FeedCase& c = GetParam();
  // 564 is far above any line typed here, so no case reaches the line limit that
  // EchoLineLimitDropsExtraCharacters tests.
  PlainInput in(564, c.echo);
  V got;
  for (const std::string& f : c.feeds) {
    V part = describe(in.feed(f));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, c.events);
}

// Echo mode swallows CSI and SS3 sequences whole even when split across messages, ESC followed by
// any other byte consumes that byte, CR LF ends two lines, Ctrl-C drops the rest of its message,
// and an invalid lead byte is skipped alone, waiting first if too few bytes have arrived. Raw mode
// treats CR LF as one line end, keeps control bytes, never quits and replaces invalid UTF-8 with
// EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainInputFeed,
    ::testing::Values(
        FeedCase{"SplitTwoByteCharacter", true, {"\xC3", "\xA9"}, {"add:é", "echo:é"}},
        FeedCase{"SplitFourByteCharacter", true, {"\xF0\x9F", "\x98", "\x80"}, {"add:😀", "echo:😀"}},
        FeedCase{"CursorUpSwallowed", true, {"\x1b[A"}, {}},
        FeedCase{"Ss3Swallowed", true, {"\x1bOP"}, {}},
        FeedCase{"SequenceSplitAcrossMessages", true, {"\x1b[1;", "5Cx"}, {"add:x", "echo:x"}},
        FeedCase{"EscThenCrConsumesCr", true, {"\x1b\r"}, {}},
        FeedCase{"EscThenLetterConsumesLetter",
                 true,
                 {"\x1b"
                  "ab"},
                 {"add:b", "echo:b"}},
        FeedCase{"BackspaceOnEmptyLine", true, {"\x7f\b"}, {}},
        FeedCase{"BackspaceErasesLastCharacter",
                 true,
                 {"a你\x7f"},
                 {"add:a", "echo:a", "add:你", "echo:你", "erase:你"}},
        FeedCase{"CrLfGivesTwoLines",
                 true,
                 {"hi\r\n"},
                 {"add:h", "echo:h", "add:i", "echo:i", "line:hi", "line:"}},
        FeedCase{"CtrlCQuitsAndDropsTheRest",
                 true,
                 {"a\x03"
                  "b\r"},
                 {"add:a", "echo:a", "quit"}},
        FeedCase{"CtrlDQuits", true, {"\x04"}, {"quit"}},
        FeedCase{"CtrlUClears",
                 true,
                 {"ab\x15"
                  "c\r"},
                 {"add:a", "echo:a", "add:b", "echo:b", "clear", "add:c", "echo:c", "line:c"}},
        FeedCase{"OtherControlsIgnored",
                 true,
                 {"\t\x01\x1f"
                  "a"},
                 {"add:a", "echo:a"}},
        FeedCase{"InvalidSequenceSkipsLeadByteOnly",
                 true,
                 {"\xE4"
                  "AB"},
                 {"add:A", "echo:A", "add:B", "echo:B"}},
        FeedCase{"ShortInvalidTailWaitsForMore",
                 true,
                 {"\xE4"
                  "A",
                  "B"},
                 {"add:A", "echo:A", "add:B", "echo:B"}},
        FeedCase{"StrayContinuationBytesSkipped",
                 true,
                 {"\x80\xC1\xF5\xFF"
                  "a"},
                 {"add:a", "echo:a"}},
        FeedCase{"UnprintableCharacterDropped",
                 true,
                 {"\xC2\x85"
                  "a"},
                 {"add:a", "echo:a"}},
        FeedCase{"RawCrLfIsOneLine", false, {"a\r\nb\n\r\n"}, {"line:a", "line:b", "line:"}},
        FeedCase{"RawCrLfSplitAcrossMessages", false, {"a\r", "\nb\r"}, {"line:a", "line:b"}},
        FeedCase{"RawKeepsControlBytes", false, {"\x1b[A\x03\x7f\n"}, {"line:\x1b[A\x03\x7f"}},
        FeedCase{"RawReplacesInvalidUtf8",
                 false,
                 {"a\xFF"
                  "b\n"},
                 {"line:a\xEF\xBF\xBD"
                  "b"}},
        FeedCase{"RawNeverQuits", false, {"\x03\x04\n"}, {"line:\x03\x04"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a limit of 3 the fourth character gets neither add nor echo, and the line holds "abc":
// extra characters are dropped, not wrapped or turned into a new line.
TEST(PlainInput, EchoLineLimitDropsExtraCharacters) {
  PlainInput in(3, true);
  EXPECT_EQ(describe(in.feed("abcd\r")),
            (V{"add:a", "echo:a", "add:b", "echo:b", "add:c", "echo:c", "line:abc"}));
}

// big[65535] = 'y' is the last byte kept and big[65536] = 'z' the first dropped; the first 30000
// bytes hold no newline and give no event, the overlong rest is discarded up to the newline, and
// "next" afterwards comes through whole.
TEST(PlainInput, RawLineKeepsFirst65536Bytes) {
  PlainInput in(564, false);
  std::string big(70000, 'x');
  big[kRawLineLimit - 1] = 'y';
  big[kRawLineLimit] = 'z';
  EXPECT_TRUE(in.feed(big.substr(0, 30000)).empty());
  auto evs = in.feed(big.substr(30000) + "\nnext\n");
  ASSERT_EQ(evs.size(), 2u);
  const std::string& line = std::get<PlainEvent::Line>(evs[0].v).text;
  ASSERT_EQ(line.size(), kRawLineLimit);
  EXPECT_EQ(line.back(), 'y');
  EXPECT_EQ(std::get<PlainEvent::Line>(evs[1].v).text, "next");
}

// finish() hands over an unterminated raw line once, invalid bytes already replaced, and returns
// nullopt when called again.
TEST(PlainInput, RawWordWithoutLineEndIsPostedByFinish) {
  PlainInput in(564, false);
  EXPECT_TRUE(in.feed("word\xFF").empty());
  EXPECT_EQ(in.finish(), std::optional<std::string>("word\xEF\xBF\xBD"));
  EXPECT_EQ(in.finish(), std::nullopt);
}

// In echo mode an unfinished line is never posted at end of input.
TEST(PlainInput, EchoWordWithoutLineEndIsDropped) {
  PlainInput in(564, true);
  in.feed("word");
  EXPECT_EQ(in.finish(), std::nullopt);
}

// ---- PlainView ----

class PlainViewTest : public chat::HubTest {
 protected:
  // The line ending follows the mode, "\r\n" with echo and "\n" without, and the expected outputs
  // below depend on it.
  PlainView make_view(std::uint64_t width, bool echo, chat::SessionId id = 1) {
    return PlainView(hub, id, echo ? "\r\n" : "\n", width, echo);
  }
  // Types `text` into the view's copy of the input line.
  static void type(PlainView& v, std::u32string_view text, chat::DeliveryReceiver& rx) {
    // One CharAdded per code point, as the decoder would emit them while typing.
    for (char32_t c : text) v.apply({PlainEvent::CharAdded{c}}, rx);
  }
  static chat::MessagePtr system_line(std::string text) {
    return std::make_shared<const chat::Message>(
        chat::Message::make(chat::MessageKind::System, std::move(text), ""));
  }
  // Receiver for tests whose views never need a connected session's deliveries.
  chat::DeliveryReceiver no_rx;
};

struct EraseCase {
  const char* name;
  std::uint64_t width;
  std::u32string input;
  std::string expected;
};

class PlainViewErase : public PlainViewTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(PlainViewErase, BlanksThePromptsLastRow) {
  const EraseCase& c = GetParam();
  PlainView v = make_view(c.width, true);
  type(v, c.input, no_rx);
  v.erase_prompt();
  EXPECT_EQ(v.output(), c.expected);
}

// Erasing writes \r, one space per column on the prompt's last row, then \r: "> abc" is 5 columns
// and gives 5 spaces, "> 你" is 4, and at width 4 "> abcdefg" is 9 columns, 9 mod 4 = 1 space,
// while 5 columns at width 5 leave 0 and give "\r\r".
INSTANTIATE_TEST_SUITE_P(Cases, PlainViewErase,
                         ::testing::Values(EraseCase{"EmptyInput", 80, U"", "\r  \r"},
                                           EraseCase{"Ascii", 80, U"abc", "\r     \r"},
                                           EraseCase{"WideCharacter", 80, U"你", "\r    \r"},
                                           EraseCase{"WrappedPromptModuloWidth", 4, U"abcdefg",
                                                     "\r \r"},
                                           EraseCase{"ExactWidthGivesZero", 5, U"abc", "\r\r"},
                                           EraseCase{"WidthZeroMeans80", 0, U"abc", "\r     \r"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw mode draws no prompt, so neither erasing nor drawing writes anything.
TEST_F(PlainViewTest, RawModeHasNoPrompt) {
  PlainView v = make_view(80, false);
  v.erase_prompt();
  v.draw_prompt();
  EXPECT_EQ(v.output(), "");
}

// Width is clamped to 1, so "> abc" has 5 mod 1 = 0 columns on its last row and the erase is just
// "\r\r".
TEST_F(PlainViewTest, ResizeToZeroColumnsGivesWidthOne) {
  PlainView v = make_view(80, true);
  v.resize(0);
  EXPECT_EQ(v.width(), 1u);
  type(v, U"abc", no_rx);
  v.erase_prompt();
  EXPECT_EQ(v.output(), "\r\r");
}

// 你 fills two columns: two backspaces, two spaces over it and two backspaces back; the redrawn
// prompt shows it also left the view's input copy.
TEST_F(PlainViewTest, BackspaceOverWideCharacterErasesTwoColumns) {
  PlainView v = make_view(80, true);
  type(v, U"a你", no_rx);
  v.apply({PlainEvent::CharErased{U'你'}}, no_rx);
  EXPECT_EQ(v.output(), "\b\b  \b\b");
  v.clear_output();
  v.draw_prompt();
  EXPECT_EQ(v.output(), "> a");
}

// Four spaces cover "> ab", then an empty prompt is drawn.
TEST_F(PlainViewTest, LineClearedRedrawsAnEmptyPrompt) {
  PlainView v = make_view(80, true);
  type(v, U"ab", no_rx);
  v.apply({PlainEvent::LineCleared{}}, no_rx);
  EXPECT_EQ(v.output(), "\r    \r> ");
}

// The typed "> ab" is blanked with four spaces, the message line follows with its bracketed time,
// and after "\r\n" the prompt returns with the input kept.
TEST_F(PlainViewTest, MessageErasesPromptPrintsLinesAndRedraws) {
  PlainView v = make_view(80, true);
  type(v, U"ab", no_rx);
  v.print_message(*system_line("hello"));
  const std::string out = v.output();
  ASSERT_TRUE(out.starts_with("\r    \r[")) << out;
  EXPECT_TRUE(out.ends_with("] -- hello\r\n> ab")) << out;
}

// 120 messages give a notice for the 70 skipped and then m70 to m119: 51 newlines, the first
// ending the notice.
TEST_F(PlainViewTest, BacklogOf120ShowsNoticeThenLast50) {
  PlainView v = make_view(80, false);
  std::vector<chat::MessagePtr> backlog;
  for (int i = 0; i < 120; ++i) backlog.push_back(system_line("m" + std::to_string(i)));
  v.print_backlog(backlog);
  const std::string& out = v.output();
  const std::string notice = "（省略更早的 70 条 · 70 earlier messages not shown）\n";
  ASSERT_TRUE(out.starts_with(notice)) << out.substr(0, 200);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 51);
  EXPECT_EQ(out.find("-- m69\n"), std::string::npos);
  const auto first = out.find("-- m70\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find('\n'), notice.size() - 1);
  EXPECT_TRUE(out.ends_with("-- m119\n"));
}

// Exactly 50 messages need no notice, and an empty backlog writes nothing, not even an erase of
// the echo-mode prompt.
TEST_F(PlainViewTest, BacklogOf50HasNoNotice) {
  PlainView v = make_view(80, false);
  std::vector<chat::MessagePtr> backlog;
  for (int i = 0; i < 50; ++i) backlog.push_back(system_line("m"));
  v.print_backlog(backlog);
  EXPECT_EQ(std::count(v.output().begin(), v.output().end(), '\n'), 50);
  EXPECT_EQ(v.output().find("省略"), std::string::npos);
  PlainView empty = make_view(80, true);
  empty.print_backlog({});
  EXPECT_EQ(empty.output(), "");
}

// The kicked session's farewell follows the erase of "> x" (3 spaces); an empty farewell writes
// nothing, not even the erase.
TEST_F(PlainViewTest, DisconnectPrintsFarewellOnlyWhenNotEmpty) {
  chat::SessionHandle kicked = connect_quiet("k1");
  chat::SessionHandle left = connect_quiet("k2");
  chat::HubTestPeer::disconnect(*hub, kicked.id, "你被踢了 · kicked", chat::RoomEvent::Kicked);
  chat::HubTestPeer::disconnect(*hub, left.id, "", chat::RoomEvent::Left);
  PlainView v = make_view(80, true, kicked.id);
  type(v, U"x", no_rx);
  v.print_disconnect(kicked.control);
  EXPECT_EQ(v.output(), "\r   \r已断开 Disconnected: 你被踢了 · kicked\r\n");
  PlainView w = make_view(80, true, left.id);
  w.print_disconnect(left.control);
  EXPECT_EQ(w.output(), "");
}

// "/quit" returns End, and the output is the line ending, the erase of the empty prompt (2 spaces)
// and the goodbye.
TEST_F(PlainViewTest, TypedQuitPrintsLineEndingThenBye) {
  chat::SessionHandle h = connect_quiet();
  PlainView v = make_view(80, true, h.id);
  EXPECT_EQ(v.apply({PlainEvent::Line{"/quit"}}, h.rx), PlainView::Step::End);
  EXPECT_EQ(v.output(), "\r\n\r  \r再见！Bye!\r\n");
}

// The line is posted through the hub and h.rx drained before the prompt is redrawn, so the own
// post precedes the final "\r\n> " and the receiver is left empty.
TEST_F(PlainViewTest, TypedLineDrainsAnswersBeforeThePrompt) {
  chat::SessionHandle h = connect_quiet();
  PlainView v = make_view(80, true, h.id);
  EXPECT_EQ(v.apply({PlainEvent::Line{"hello there"}}, h.rx), PlainView::Step::Continue);
  const std::string& out = v.output();
  EXPECT_TRUE(out.starts_with("\r\n")) << out;
  EXPECT_NE(out.find("> hello there\r\n"), std::string::npos) << out;  // own post, "<nick> ..."
  EXPECT_TRUE(out.ends_with("\r\n> ")) << out;
  EXPECT_EQ(h.rx.try_pop().status, chat::DeliveryReceiver::Status::Empty);
}

// An empty line is not posted: only the line ending and a fresh prompt follow.
TEST_F(PlainViewTest, EmptyLineJustRedrawsThePrompt) {
  PlainView v = make_view(80, true);
  EXPECT_EQ(v.apply({PlainEvent::Line{""}}, no_rx), PlainView::Step::Continue);
  EXPECT_EQ(v.output(), "\r\n> ");
}

// ---- Bell rule ----

class PlainBell : public PlainViewTest {
 protected:
  // The session is connected after the base SetUp so the hub is there to take it.
  void SetUp() override {
    PlainViewTest::SetUp();
    h = connect_quiet();
  }
  // A chat line from another nick whose text contains this session's nick.
  chat::MessagePtr mention() {
    chat::Message m;
    m.kind = chat::MessageKind::Chat;
    m.room = "lobby";
    m.from = "someone_else";
    m.text = "hey " + nick(h);
    return std::make_shared<const chat::Message>(std::move(m));
  }
  static long bells(const PlainView& v) {
    return std::count(v.output().begin(), v.output().end(), '\a');
  }
  chat::SessionHandle h;
};

// These three tests pin the bell gap: 1 s and exactly 2 s after a ring stay silent, 2.5 s rings
// again, so the gap must exceed 2 s.
TEST_F(PlainBell, OneSecondApartRingsOnce) {
  PlainView v = make_view(80, true, h.id);
  const core::Instant t0 = clock.now();
  v.show_live(*mention(), t0);
  v.show_live(*mention(), t0 + 1s);
  EXPECT_EQ(bells(v), 1);
}

TEST_F(PlainBell, ExactlyTwoSecondsIsTooSoon) {
  PlainView v = make_view(80, true, h.id);
  const core::Instant t0 = clock.now();
  v.show_live(*mention(), t0);
  v.show_live(*mention(), t0 + 2s);
  EXPECT_EQ(bells(v), 1);
}

TEST_F(PlainBell, TwoAndAHalfSecondsApartRingsTwice) {
  PlainView v = make_view(80, true, h.id);
  const core::Instant t0 = clock.now();
  v.show_live(*mention(), t0);
  v.show_live(*mention(), t0 + 2500ms);
  EXPECT_EQ(bells(v), 2);
}

// The flag is set through the hub and drained; the view reads what the hub publishes, so it needs
// no setting of its own.
TEST_F(PlainBell, BellOffRingsNothing) {
  (void)hub->input(h.id, "/bell off");  // through the hub, which publishes the flag
  drain(h);
  PlainView v = make_view(80, true, h.id);
  v.show_live(*mention(), clock.now());
  EXPECT_EQ(bells(v), 0);
}

// A system line without the nick does not ring, and a mention shown through drain_delivery does
// not ring either.
TEST_F(PlainBell, NoBellWithoutAMentionOrWhileDraining) {
  PlainView v = make_view(80, true, h.id);
  v.show_live(*system_line("nothing for you"), clock.now());
  EXPECT_EQ(bells(v), 0);
  chat::SessionHandle other = connect_quiet("k9");
  (void)hub->input(other.id, "hey " + nick(h));
  v.drain_delivery(h.rx);
  EXPECT_NE(v.output().find("» hey"), std::string::npos) << v.output();
  EXPECT_EQ(bells(v), 0);
}

// ---- Render values from the session's render cell ----

TEST_F(PlainBell, LiveLinesRenderWithoutTheHubLock) {
  // Lines are spaced 3 s apart, past the 2 s gap, so both mentions ring and the count is 2.
  PlainView v = make_view(80, false, h.id);
  const chat::MessagePtr lines[] = {mention(), system_line("quiet"), mention()};
  // runs_while_hub_locked runs the lambda with the hub's lock held, so show_live has to finish
  // without taking it.
  ASSERT_TRUE(chat::runs_while_hub_locked(*hub, [&] {
    core::Instant t = clock.now();
    for (const chat::MessagePtr& m : lines) v.show_live(*m, t += 3s);
  }));
  EXPECT_EQ(bells(v), 2);
  EXPECT_NE(v.output().find("<someone_else> » hey " + nick(h) + "\n"), std::string::npos)
      << v.output();
}

// All three settings go through the hub and reach the view at its next line: zone +8 shows 03:04
// UTC as [11:04], bell off adds no \a, and after "/bell on" the same message rings once even
// though "zoe" differs in case from the nick "Zoe".
TEST_F(PlainBell, NickZoneAndBellChangesShowOnTheNextLine) {
  PlainView v = make_view(80, false, h.id);
  for (const char* line : {"/nick Zoe", "/tz +8", "/bell off"}) (void)hub->input(h.id, line);
  drain(h);
  chat::Message m = *mention();
  m.text = "hi zoe";
  m.time = clock.utc_now();  // 03:04 UTC
  v.show_live(m, clock.now());
  EXPECT_EQ(v.output(), "[11:04] <someone_else> » hi zoe\n");
  (void)hub->input(h.id, "/bell on");
  drain(h);
  v.clear_output();
  v.show_live(m, clock.now());
  EXPECT_EQ(bells(v), 1);
}

// ---- The loop ----

class PlainLoop : protected test::FrontEndIo, public PlainViewTest {
 protected:
  // Any exception from run_plain is rethrown by the completion handler out of ctx's run, so it
  // fails the test; done is set only on a normal end.
  void start(chat::SessionHandle& h, bool echo) {
    asio::co_spawn(ctx, run_plain(io, hub, h, echo ? "\r\n" : "\n", 80, echo),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done = true;
                   });
  }
  // Runs the io_context until `pred` holds or two seconds have passed.
  template <class P>
  bool run_until(P pred) {
    // Gives up after 2 s with false, so a hanging loop fails the assertion instead of blocking the
    // test.
    return test::run_until(ctx, pred, 2s);
  }
  // The hub's sessions keep our wakers and with them channels of `ctx`: the hub goes first.
  void TearDown() override { hub.reset(); }
};

// Banner, then prompt, then the greeting; "/quit\r" is echoed, followed by the goodbye.
TEST_F(PlainLoop, BannerGreetingThenTypedQuit) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  const std::string banner = std::string(kPlainBanner) + "\r\n> ";
  ASSERT_TRUE(run_until([&] { return shows("Now in"); })) << rec->data;
  EXPECT_TRUE(rec->data.starts_with(banner)) << rec->data;
  EXPECT_TRUE(shows("欢迎，" + nick(h)));
  send({InputEvent::Data{"/quit\r"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_TRUE(rec->data.ends_with("> /quit\r\n\r  \r再见！Bye!\r\n")) << rec->data;
}

// An empty farewell leaves the output exactly as it was before the disconnect.
TEST_F(PlainLoop, CloseSignalWithEmptyFarewellEndsSilently) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  const std::string before = rec->data;
  chat::HubTestPeer::disconnect(*hub, h.id, "", chat::RoomEvent::Left);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(rec->data, before);
}

// The empty prompt is erased (2 spaces) before the farewell.
TEST_F(PlainLoop, KickShowsFarewellAndEnds) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  chat::HubTestPeer::disconnect(*hub, h.id, "bye now", chat::RoomEvent::Kicked);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_TRUE(rec->data.ends_with("\r  \r已断开 Disconnected: bye now\r\n")) << rec->data;
}

// The hub drops the session after the loop read the event that completes a line and
// before the line reaches the hub: the user did not quit, so plain mode ends with the
// farewell, not the goodbye. Typed in echo mode, and unfinished at the end of raw input.
struct DroppedLineCase {
  const char* name;
  bool echo;
  std::vector<InputEvent> events;  // the last one is read just before the hub drops us
  std::string tail;                // how the output ends
};

class PlainLoopDroppedLine : public PlainLoop,
                             public ::testing::WithParamInterface<DroppedLineCase> {};

TEST_P(PlainLoopDroppedLine, ShowsTheFarewell) {
  const DroppedLineCase& c = GetParam();
  chat::SessionHandle h = connect("k1");
  start(h, c.echo);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  // on_read runs as the loop reads each event; matching on the variant index makes the disconnect
  // follow the last event, since in the raw case Data differs from the closing Closed.
  input->on_read = [&](const InputEvent& ev) {
    if (ev.v.index() == c.events.back().v.index())
      chat::HubTestPeer::disconnect(*hub, h.id, "bye now", chat::RoomEvent::Kicked);
  };
  for (const InputEvent& ev : c.events) send(ev);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_TRUE(rec->data.ends_with(c.tail)) << rec->data;
  // No goodbye anywhere: that is only for a user who quits.
  EXPECT_FALSE(shows("Bye"));
}

// In echo mode "hello\r" is echoed and the empty prompt erased before the farewell; raw mode has
// no prompt, so the farewell follows a bare "\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainLoopDroppedLine,
    ::testing::Values(DroppedLineCase{"TypedInEchoMode",
                                      true,
                                      {{InputEvent::Data{"hello\r"}}},
                                      "> hello\r\n\r  \r已断开 Disconnected: bye now\r\n"},
                      DroppedLineCase{"UnfinishedAtEndOfRawInput",
                                      false,
                                      {{InputEvent::Data{"hello"}}, {InputEvent::Closed{}}},
                                      "\n已断开 Disconnected: bye now\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop looks at its sources in random order; whichever it sees first, a notice queued
// before the farewell is shown before it.
class PlainLoopShutdown : public PlainLoop, public ::testing::WithParamInterface<int> {};

// shutdown both queues the notice and ends the session; the check compares their positions in the
// output.
TEST_P(PlainLoopShutdown, RestartNoticeComesBeforeTheFarewell) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  hub->shutdown("Server is restarting — please reconnect in a moment.");
  ASSERT_TRUE(run_until([&] { return done; }));
  const std::size_t notice = rec->data.find("Server is restarting");
  const std::size_t farewell = rec->data.find("已断开 Disconnected:");
  ASSERT_NE(notice, std::string::npos) << rec->data;
  ASSERT_NE(farewell, std::string::npos) << rec->data;
  EXPECT_LT(notice, farewell) << rec->data;
}

// Twelve runs, since the order in which the loop looks at its sources is random and a single run
// could take the same path every time.
INSTANTIATE_TEST_SUITE_P(Repeated, PlainLoopShutdown, ::testing::Range(0, 12));

// Ctrl-C ends the loop with no line ending, farewell or goodbye, leaving the output at the typed
// "ab".
TEST_F(PlainLoop, CtrlCEndsWithoutGoodbye) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  send({InputEvent::Data{"ab\x03"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_FALSE(shows("Bye"));
  EXPECT_TRUE(rec->data.ends_with("> ab")) << rec->data;
}

// "sec" and "ond" arrive in separate messages and join into one word, which Closed makes the loop
// post through finish; raw mode has no prompt, so the banner is followed directly by "\n[" and the
// first message line.
TEST_F(PlainLoop, RawWordBeforeEndOfInputIsPosted) {
  chat::SessionHandle h = connect("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h, false);
  send({InputEvent::Data{"first\nsec"}});
  send({InputEvent::Data{"ond"}});
  send({InputEvent::Closed{}});
  ASSERT_TRUE(run_until([&] { return done; }));
  std::vector<std::string> posts;
  for (const auto& m : drain(other))
    if (m->kind == chat::MessageKind::Chat) posts.push_back(m->text);
  EXPECT_EQ(posts, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(rec->data.ends_with("> second\n")) << rec->data;  // drained before the end
  EXPECT_TRUE(rec->data.starts_with(std::string(kPlainBanner) + "\n[")) << rec->data;  // no prompt
}

// A mention from the other session rings the bell in the live output; Ctrl-D then ends the loop.
TEST_F(PlainLoop, LiveMentionRingsTheBell) {
  chat::SessionHandle h = connect("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h, true);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  (void)hub->input(other.id, "hi " + nick(h));
  ASSERT_TRUE(run_until([&] { return shows("\a"); })) << rec->data;
  send({InputEvent::Data{"\x04"}});
  ASSERT_TRUE(run_until([&] { return done; }));
}

// With writes failing, the loop ends at the banner and nothing is recorded.
TEST_F(PlainLoop, FailedBannerWriteEndsAtOnce) {
  chat::SessionHandle h = connect("k1");
  rec->fail = true;
  start(h, true);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(rec->data, "");
}

// Closing the input queue ends the loop without any input event.
TEST_F(PlainLoop, EndedInputQueueEndsTheLoop) {
  chat::SessionHandle h = connect("k1");
  start(h, true);
  ASSERT_TRUE(run_until([&] { return shows("Now in"); }));
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

}  // namespace
}  // namespace kestro::ui

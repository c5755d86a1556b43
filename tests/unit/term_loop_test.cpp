// The full-screen event loop on a real hub session with an in-memory writer: start and
// exit sequences, typed lines reaching the hub, quitting, farewells, end of input,
// failed output and resizing.
#include "ui/term_loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "front_end_test_util.h"
#include "term_test_util.h"
#include "test_util.h"
#include "ui/session_io.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;

class TermLoop : protected test::FrontEndIo, public TermTest {
 protected:
  // Starts the full-screen loop on ctx without running it. The test drives progress through
  // run_until, and the completion handler records the result.
  void start(chat::SessionHandle& h, std::uint64_t cols = 80, std::uint64_t rows = 24) {
    asio::co_spawn(ctx, run_term(cols, rows, io, hub, h),
                   [this](std::exception_ptr e, std::string text) {
                     // Rethrowing lets an exception from the loop escape from running ctx, so the
                     // test fails instead of waiting out the timeout.
                     if (e) std::rethrow_exception(e);
                     final_text = std::move(text);
                     done = true;
                   });
  }
  // Runs the io_context until `pred` holds or two seconds have passed.
  template <class P>
  bool run_until(P pred) {
    return test::run_until(ctx, pred, 2s);
  }
  // Keeps only the text of Chat messages, so greetings and system lines do not disturb the
  // comparison.
  static std::vector<std::string> posts(std::vector<chat::MessagePtr> msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs)
      if (m->kind == chat::MessageKind::Chat) out.push_back(m->text);
    return out;
  }
  // The hub's sessions keep our wakers and with them channels of `ctx`: the hub goes first.
  void TearDown() override { hub.reset(); }

  // Holds the text the loop ended with. The tests treat an empty string as ending with no
  // farewell.
  std::string final_text;
};

TEST_F(TermLoop, StartTypedLineAndQuit) {
  chat::SessionHandle h = connect("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  ASSERT_TRUE(run_until([&] { return shows("欢迎"); })) << rec->data;
  // The output has to begin with kTermStart, then a scroll-region reset, then the green theme's
  // OSC sequence, all before any other drawing.
  EXPECT_TRUE(rec->data.starts_with(std::string(kTermStart) + "\x1b[r" + green.osc)) << rec->data;
  EXPECT_TRUE(shows("\x1b[3;21r"));
  EXPECT_TRUE(shows("● 已连接 CONNECTED"));

  // A carriage return in raw input acts as Enter.
  send({InputEvent::Data{"hello\r"}});
  ASSERT_TRUE(run_until([&] {
    // Our own line comes back from the hub and is drawn with the nick painted in the own_nick
    // style.
    return shows("<" + green.style(StyleSlot::own_nick).paint(nick(h)) + "> hello");
  })) << rec->data;
  EXPECT_EQ(posts(drain(other)), std::vector<std::string>{"hello"});

  send({InputEvent::Data{"/quit\r"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "再见！Bye!");
  EXPECT_TRUE(rec->data.ends_with(kTermExit)) << rec->data;
}

TEST_F(TermLoop, LineThenCtrlCInOneChunk) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  // The 0x03 byte is Ctrl-C. It ends the loop in the middle of the chunk, so the line before it is
  // sent and the "zzz" line after it never is.
  send({InputEvent::Data{"abc\r\x03zzz\r"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "再见！Bye!");
  EXPECT_EQ(posts(drain(other)), std::vector<std::string>{"abc"});  // zzz was dropped
  EXPECT_TRUE(rec->data.ends_with(kTermExit));
}

TEST_F(TermLoop, KickEndsWithTheFarewell) {
  chat::SessionHandle h = connect("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return shows("欢迎"); }));
  chat::HubTestPeer::disconnect(*hub, h.id, "bye now", chat::RoomEvent::Kicked);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "已断开 Disconnected: bye now");
  EXPECT_TRUE(rec->data.ends_with(kTermExit));
}

// The hub drops the session after the interface read a typed line and before the line
// reaches the hub: the user did not quit, so the screen ends with the farewell.
TEST_F(TermLoop, LineMeetingADroppedSessionEndsWithTheFarewell) {
  chat::SessionHandle h = connect("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return shows("欢迎"); }));
  // The hook runs when the loop reads the event, so the session is already gone by the time the
  // typed line is handed to the hub.
  input->on_read = [&](const InputEvent&) {
    chat::HubTestPeer::disconnect(*hub, h.id, "bye now", chat::RoomEvent::Kicked);
  };
  send({InputEvent::Data{"hello\r"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "已断开 Disconnected: bye now");
  EXPECT_TRUE(rec->data.ends_with(kTermExit));
}

TEST_F(TermLoop, EmptyFarewellEndsWithBye) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  chat::HubTestPeer::disconnect(*hub, h.id, "", chat::RoomEvent::Left);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "再见！Bye!");
}

TEST_F(TermLoop, ClientClosingEndsWithoutText) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  // The client closing is an input event of its own. It ends the loop with the exit sequence and
  // no farewell text.
  send({InputEvent::Closed{}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "");
  EXPECT_TRUE(rec->data.ends_with(kTermExit));
}

TEST_F(TermLoop, EndedInputQueueEndsWithoutText) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  // Waiting for the first flush makes sure the loop has started before the input queue is closed.
  ASSERT_TRUE(run_until([&] { return rec->flushes > 0; }));
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "");
}

TEST_F(TermLoop, FailedStartEndsAtOnce) {
  chat::SessionHandle h = connect("k1");
  // Because output fails from the very first write, not even the start sequence gets written.
  rec->fail = true;
  start(h);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "");
  EXPECT_EQ(rec->data, "");
}

TEST_F(TermLoop, FailedWriteLaterEndsWithoutText) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return rec->flushes > 0; }));
  rec->fail = true;
  // Any key that causes drawing makes the loop write, and that failed write ends it.
  send({InputEvent::Data{"x"}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(final_text, "");
}

TEST_F(TermLoop, ResizeRedrawsAndTooSmallStillCollects) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send({InputEvent::Resize{10, 5}});
  ASSERT_TRUE(run_until([&] { return shows("窗口太小 · Window too small"); }));
  (void)hub->input(other.id, "while small");
  send({InputEvent::Resize{100, 10}});
  // At 10 rows the message area is rows 3 to 7, so the bottom three rows stay outside it, just as
  // with rows 3 to 21 of 24.
  ASSERT_TRUE(run_until([&] { return shows("\x1b[3;7r") && shows("> while small"); })) << rec->data;
  // The 0x04 byte is Ctrl-D, which quits because the input is empty.
  send({InputEvent::Data{"\x04"}});
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(TermLoop, MentionRingsTheBell) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  (void)hub->input(other.id, "hi " + nick(h));
  // A mention from the other session reaches the screen as a BEL through the loop's delivery path.
  ASSERT_TRUE(run_until([&] { return shows("\a"); })) << rec->data;
  send({InputEvent::Data{"\x03"}});
  ASSERT_TRUE(run_until([&] { return done; }));
}

}  // namespace
}  // namespace kestro::ui

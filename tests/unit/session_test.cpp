// The session task: name and terminal rules, refusal texts, the request loop, the
// front-end choice, the input pump, and whole sessions on a real hub over a channel whose
// connection side is played by the test.
#include "server/session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hub_test_util.h"
#include "server/ssh/channel_core.h"
#include "server/ssh/start.h"
#include "server/state.h"
#include "test_util.h"
#include "ui/plain.h"

namespace kestro::server {
namespace {

using namespace std::chrono_literals;

// ---- Names, terminals, refusal texts ----

struct NameCase {
  const char* name;
  std::string text;
  bool expected;
};

class AgentUser : public ::testing::TestWithParam<NameCase> {};

TEST_P(AgentUser, Matches) { EXPECT_EQ(is_agent_user(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Session, AgentUser,
    ::testing::Values(NameCase{"agent", "agent", true}, NameCase{"json", "json", true},
                      NameCase{"bot", "bot", true}, NameCase{"BotCapitalB", "Bot", true},
                      NameCase{"AllCaps", "AGENT", true}, NameCase{"MixedJson", "jSoN", true},
                      NameCase{"Empty", "", false}, NameCase{"Robot", "robot", false},
                      NameCase{"Bots", "bots", false}, NameCase{"LeadingBlank", " bot", false},
                      NameCase{"Fullwidth", "ｂｏｔ", false}, NameCase{"Guest", "guest", false}),
    [](const auto& info) { return std::string(info.param.name); });

class DumbTerm : public ::testing::TestWithParam<NameCase> {};

TEST_P(DumbTerm, Matches) { EXPECT_EQ(is_dumb_term(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Session, DumbTerm,
    ::testing::Values(NameCase{"Lower", "dumb", true}, NameCase{"Upper", "DUMB", true},
                      NameCase{"Mixed", "DuMb", true}, NameCase{"Empty", "", false},
                      NameCase{"TrailingBlank", "dumb ", false}, NameCase{"Short", "dum", false},
                      NameCase{"Longer", "dumbterm", false}, NameCase{"Xterm", "xterm", false},
                      NameCase{"WithNul", std::string("dumb\0", 5), false},
                      NameCase{"Fullwidth", "ｄｕｍｂ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRejectText, EveryCode) {
  EXPECT_EQ(reject_text(chat::RejectReason::Banned),
            "抱歉：这个地址暂时被封禁了 · Sorry: this address is temporarily banned");
  EXPECT_EQ(reject_text(chat::RejectReason::Full),
            "抱歉：服务器已满，请稍后再试 · Sorry: server is full, try again later");
  EXPECT_EQ(reject_text(chat::RejectReason::TooManySessions),
            "抱歉：你的地址连接数太多了 · Sorry: too many sessions from your address");
  EXPECT_EQ(reject_text(chat::RejectReason::TooFast),
            "抱歉：连接太频繁，请等一分钟 · Sorry: connecting too fast, wait a minute");
}

// ---- The request loop ----

TEST(SessionRequests, ZeroSizedPtyIs80x24ButAWindowChangeIsTakenAsSent) {
  RequestState st;
  EXPECT_EQ(apply_request(st, ssh::PtyRequest{"xterm", 0, 40}), RequestStep::Continue);
  ASSERT_TRUE(st.pty);
  EXPECT_EQ(st.pty->cols, 80u);
  EXPECT_EQ(st.pty->rows, 24u);
  EXPECT_EQ(apply_request(st, ssh::WindowChange{0, 40}), RequestStep::Continue);
  EXPECT_EQ(st.pty->cols, 0u);
  EXPECT_EQ(st.pty->rows, 40u);
}

TEST(SessionRequests, WindowChangeWithoutPtyIsIgnored) {
  RequestState st;
  EXPECT_EQ(apply_request(st, ssh::WindowChange{100, 30}), RequestStep::Continue);
  EXPECT_FALSE(st.pty);
}

TEST(SessionRequests, SecondPtyReplacesTheFirst) {
  RequestState st;
  apply_request(st, ssh::PtyRequest{"xterm", 100, 30});
  apply_request(st, ssh::PtyRequest{"dumb", 90, 20});
  ASSERT_TRUE(st.pty);
  EXPECT_EQ(st.pty->term, "dumb");
  EXPECT_EQ(st.pty->cols, 90u);
  EXPECT_EQ(st.pty->rows, 20u);
}

TEST(SessionRequests, StepsByMessage) {
  RequestState st;
  EXPECT_EQ(apply_request(st, ssh::ShellRequest{}), RequestStep::Shell);
  EXPECT_EQ(apply_request(st, ssh::ExecRequest{"ls"}), RequestStep::Refuse);
  EXPECT_EQ(apply_request(st, ssh::SubsystemRequest{"sftp"}), RequestStep::Refuse);
  EXPECT_EQ(apply_request(st, ssh::ChannelData{"early"}), RequestStep::Continue);
  EXPECT_EQ(apply_request(st, ssh::EndOfData{}), RequestStep::Continue);
  EXPECT_EQ(apply_request(st, ssh::EnvRequest{"LANG", "C"}), RequestStep::Continue);
  EXPECT_EQ(apply_request(st, ssh::ChannelClose{}), RequestStep::Continue);
  EXPECT_FALSE(st.pty);
}

// ---- The front-end choice ----

struct ChoiceCase {
  const char* name;
  std::string user;
  std::optional<PtyRecord> pty;
  FrontEnd front_end;
  std::uint64_t width;
  bool echo;
};

class FrontEndTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FrontEndTable, Chooses) {
  const ChoiceCase& c = GetParam();
  const FrontEndChoice got = choose_front_end(c.user, c.pty);
  EXPECT_EQ(got.front_end, c.front_end);
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.echo, c.echo);
}

PtyRecord pty(std::string term, std::uint64_t cols, std::uint64_t rows = 24) {
  return PtyRecord{std::move(term), cols, rows};
}

INSTANTIATE_TEST_SUITE_P(
    Session, FrontEndTable,
    ::testing::Values(
        ChoiceCase{"AgentWithoutPty", "agent", std::nullopt, FrontEnd::Bot, 80, false},
        ChoiceCase{"CapitalBotWithoutPty", "Bot", std::nullopt, FrontEnd::Bot, 80, false},
        ChoiceCase{"JsonWithPty", "JSON", pty("xterm", 120), FrontEnd::Bot, 120, true},
        ChoiceCase{"NoPtyIsRawPlain", "guest", std::nullopt, FrontEnd::Plain, 80, false},
        ChoiceCase{"PlainNameWithPty", "PLAIN", pty("xterm", 100), FrontEnd::Plain, 100, true},
        ChoiceCase{"TextNameWithPty", "text", pty("xterm", 100), FrontEnd::Plain, 100, true},
        ChoiceCase{"EmptyTerm", "guest", pty("", 90), FrontEnd::Plain, 90, true},
        ChoiceCase{"DumbInCapitals", "guest", pty("DUMB", 70), FrontEnd::Plain, 70, true},
        ChoiceCase{"ZeroColumnsAfterWindowChange", "guest", pty("dumb", 0), FrontEnd::Plain, 80,
                   true},
        ChoiceCase{"Xterm", "guest", pty("xterm-256color", 132, 43), FrontEnd::FullScreen, 132,
                   true},
        ChoiceCase{"ThemeNameWithXterm", "White", pty("xterm", 80), FrontEnd::FullScreen, 80, true},
        ChoiceCase{"RobotIsNoBot", "robot", std::nullopt, FrontEnd::Plain, 80, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sessions over a channel ----

// Plays the connection's side of the channel: takes every item the session queues at
// once, as libssh would, and marks the channel gone on close.
class SessionTask : public chat::HubTest {
 protected:
  void SetUp() override {
    chat::HubTest::SetUp();
    state = std::make_shared<ServerState>();
    state->hub = hub;
  }
  // The hub's sessions keep wakers on channels of `ctx`: they go first.
  void TearDown() override {
    state.reset();
    hub.reset();
  }

  void take_output() {
    // A bug on the connection's side, raised into the session task's write.
    if (std::exchange(throw_on_output, false)) throw std::logic_error("connection side broke");
    for (ssh::OutItem& item : core->take_output()) {
      if (auto* d = std::get_if<ssh::OutData>(&item)) {
        data += d->bytes;
        core->output_taken(d->bytes.size());
      } else if (auto* st = std::get_if<ssh::OutExitStatus>(&item)) {
        trail.push_back("exit:" + std::to_string(st->status));
        online_at_exit = hub->health_counts().online;
      } else if (std::holds_alternative<ssh::OutEof>(item)) {
        trail.push_back("eof");
      } else {
        trail.push_back("close");
        core->set_gone();
      }
    }
  }

  void start(std::string user, std::string key = "k1", bool admin = false) {
    asio::co_spawn(ctx, run_session(std::move(key), std::move(user), state, admin, channel),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done = true;
                   });
  }
  void push(ssh::ChannelMessage m) { ASSERT_TRUE(core->push_inbound(std::move(m))); }

  // Runs the io_context until `pred` holds or two seconds have passed.
  template <class P>
  bool run_until(P pred) {
    return test::run_until(ctx, pred, 2s);
  }
  bool finish() {
    return run_until([&] { return done; });
  }
  std::size_t online() { return hub->health_counts().online; }
  template <class F>
  auto only_session(F&& f) {
    return state_of([&](chat::HubState& st) {
      EXPECT_EQ(st.sessions.size(), 1u);
      return f(st.sessions.begin()->second);
    });
  }
  template <class F>
  auto state_of(F&& f) {
    return chat::HubTestPeer::with_state(*hub, std::forward<F>(f));
  }

  asio::io_context ctx;
  std::shared_ptr<ServerState> state;
  // Before the channel: its destructor queues a close, which lands here.
  std::string data;
  std::vector<std::string> trail;
  std::optional<std::size_t> online_at_exit;
  bool done = false;
  bool throw_on_output = false;
  std::shared_ptr<ssh::ChannelCore> core =
      std::make_shared<ssh::ChannelCore>(ctx.get_executor(), [this] { take_output(); });
  std::shared_ptr<ssh::SessionChannel> channel = std::make_shared<ssh::SessionChannel>(core);
};

using Trail = std::vector<std::string>;

TEST_F(SessionTask, ExecAfterPtyIsRefusedWithALineFeed) {
  start("guest");
  push(ssh::PtyRequest{"xterm", 80, 24});
  push(ssh::ExecRequest{"ls"});
  ASSERT_TRUE(finish());
  EXPECT_EQ(data, std::string(kCommandRefusal) + "\n");
  EXPECT_EQ(trail, (Trail{"exit:1", "eof", "close"}));
  EXPECT_EQ(online(), 0u);
}

TEST_F(SessionTask, SubsystemIsRefusedLikeExec) {
  start("guest");
  push(ssh::SubsystemRequest{"sftp"});
  ASSERT_TRUE(finish());
  EXPECT_EQ(data, std::string(kCommandRefusal) + "\n");
  EXPECT_EQ(trail, (Trail{"exit:1", "eof", "close"}));
}

TEST_F(SessionTask, ChannelGoneBeforeShellEndsSilently) {
  start("guest");
  push(ssh::ChannelData{"typed too early\n"});
  push(ssh::EndOfData{});
  ASSERT_TRUE(
      run_until([&] { return core->inbound_data_room() == ssh::ChannelCore::kInboundDataLimit; }));
  EXPECT_FALSE(done);  // data and end of data before the shell change nothing
  core->set_gone();
  ASSERT_TRUE(finish());
  EXPECT_EQ(data, "");
  EXPECT_EQ(trail, Trail{});
  EXPECT_EQ(online(), 0u);
}

TEST_F(SessionTask, TooFastGetsTheRefusalWithTheLineEnding) {
  make_hub([] {
    chat::ChatConfig c = small_config();
    c.conn_per_min = 1;
    return c;
  }());
  state->hub = hub;
  chat::SessionHandle first = connect_quiet("k1");
  start("guest", "k1");
  push(ssh::PtyRequest{"xterm", 80, 24});
  push(ssh::ShellRequest{});
  ASSERT_TRUE(finish());
  EXPECT_EQ(data, reject_text(chat::RejectReason::TooFast) + "\r\n");
  EXPECT_EQ(trail, (Trail{"exit:1", "eof", "close"}));
  EXPECT_EQ(online(), 1u);
}

TEST_F(SessionTask, RefusalWithoutPtyEndsInALineFeed) {
  state_of([](chat::HubState& st) { st.closing = true; });
  start("guest");
  push(ssh::ShellRequest{});
  ASSERT_TRUE(finish());
  EXPECT_EQ(data, reject_text(chat::RejectReason::Full) + "\n");
  EXPECT_EQ(trail, (Trail{"exit:1", "eof", "close"}));
}

TEST_F(SessionTask, AdministratorIsLoggedBeforeAdmissionEvenWhenRefused) {
  state_of([](chat::HubState& st) { st.closing = true; });
  testing::internal::CaptureStderr();
  start("admin", "k1", true);
  push(ssh::ShellRequest{});
  const bool finished = finish();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_NE(log.find(" level=INFO msg=\"admin session started\"\n"), std::string::npos) << log;
  EXPECT_EQ(data, reject_text(chat::RejectReason::Full) + "\n");
}

TEST_F(SessionTask, OrdinaryUserIsNotLogged) {
  testing::internal::CaptureStderr();
  start("admin");
  push(ssh::ShellRequest{});
  push(ssh::EndOfData{});
  const bool finished = finish();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_EQ(log, "");
}

TEST_F(SessionTask, AnExceptionIsLoggedOnceAndTheSessionStillEnds) {
  throw_on_output = true;
  testing::internal::CaptureStderr();
  start_session_task(ctx.get_executor(), state, ssh::SessionStart{"k1", "guest", false, channel});
  channel.reset();  // the task holds the only reference now
  push(ssh::ShellRequest{});
  // The task left the hub, and dropping its channel closed it.
  const bool ended = run_until([&] { return online() == 0 && core->is_gone(); });
  ctx.poll();  // the task's completion, posted as it ended
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_EQ(trail, Trail{"close"});
  const auto head = log.find(" level=");
  ASSERT_NE(head, std::string::npos) << log;
  EXPECT_EQ(log.substr(head),
            " level=ERROR msg=\"session task failed\" err=\"connection side broke\"\n");
}

TEST_F(SessionTask, RawPlainSessionPostsAndQuits) {
  start("guest");
  push(ssh::ShellRequest{});
  push(ssh::ChannelData{"hello there\n/quit\n"});
  ASSERT_TRUE(finish());
  EXPECT_EQ(data.rfind(std::string(ui::kPlainBanner) + "\n", 0), 0u) << data;
  EXPECT_NE(data.find("hello there\n"), std::string::npos) << data;
  EXPECT_EQ(data.size() - data.rfind("再见！Bye!\n"), std::string("再见！Bye!\n").size()) << data;
  EXPECT_EQ(trail, (Trail{"exit:0", "eof", "close"}));
  // The hub forgot the session before the exit status went out.
  EXPECT_EQ(online_at_exit, std::optional<std::size_t>(0));
}

TEST_F(SessionTask, EndOfDataEndsTheSessionWithStatusZero) {
  start("guest");
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return online() == 1; }));
  push(ssh::EndOfData{});
  ASSERT_TRUE(finish());
  EXPECT_EQ(trail, (Trail{"exit:0", "eof", "close"}));
  EXPECT_EQ(online(), 0u);
}

TEST_F(SessionTask, ConnectionLostMidSessionStillLeavesTheHub) {
  start("guest");
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return online() == 1; }));
  core->set_gone();
  ASSERT_TRUE(finish());
  EXPECT_EQ(online(), 0u);
}

TEST_F(SessionTask, DumbTerminalGetsEchoingPlainModeAndKeepsItsTheme) {
  start("White");
  push(ssh::PtyRequest{"DUMB", 100, 30});
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return data.find("> ") != std::string::npos; }));
  EXPECT_EQ(data.rfind(std::string(ui::kPlainBanner) + "\r\n> ", 0), 0u) << data;
  EXPECT_EQ(only_session([](const chat::Session& s) { return std::string(s.theme); }), "green");
  push(ssh::ChannelData{"x"});
  ASSERT_TRUE(run_until([&] { return data.back() == 'x'; }));  // echoed
  push(ssh::ChannelClose{});
  ASSERT_TRUE(finish());
  EXPECT_EQ(trail, (Trail{"exit:0", "eof", "close"}));
}

TEST_F(SessionTask, FullScreenUserNameSelectsItsTheme) {
  start("White");
  push(ssh::PtyRequest{"xterm", 100, 30});
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return online() == 1; }));
  EXPECT_EQ(only_session([](const chat::Session& s) { return std::string(s.theme); }), "light");
  push(ssh::ChannelClose{});
  ASSERT_TRUE(finish());
}

TEST_F(SessionTask, BotUserIsMarkedAsBot) {
  start("Bot");
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return online() == 1; }));
  EXPECT_TRUE(only_session([](const chat::Session& s) { return s.is_bot; }));
  push(ssh::EndOfData{});
  ASSERT_TRUE(finish());
}

TEST_F(SessionTask, OtherUsersAreNoBots) {
  start("guest");
  push(ssh::ShellRequest{});
  ASSERT_TRUE(run_until([&] { return online() == 1; }));
  EXPECT_FALSE(only_session([](const chat::Session& s) { return s.is_bot; }));
  push(ssh::EndOfData{});
  ASSERT_TRUE(finish());
}

// ---- The front ends' input over the channel ----

class ChannelInputTest : public SessionTask {
 protected:
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (auto ev = input.try_next()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ui::InputEvent::Data>) out.push_back("data:" + v.bytes);
            if constexpr (std::is_same_v<T, ui::InputEvent::Resize>)
              out.push_back("resize:" + std::to_string(v.cols) + "x" + std::to_string(v.rows));
            if constexpr (std::is_same_v<T, ui::InputEvent::Closed>) out.push_back("closed");
          },
          ev->v);
      if (std::holds_alternative<ui::InputEvent::Closed>(ev->v)) break;
    }
    return out;
  }
  ChannelInput input{channel};
};

TEST_F(ChannelInputTest, TurnsMessagesIntoEventsUntilEndOfData) {
  int rung = 0;
  input.on_ready([&] { ++rung; });
  push(ssh::ChannelData{"ab"});
  push(ssh::EnvRequest{"LANG", "C"});
  push(ssh::WindowChange{0, 40});
  push(ssh::ShellRequest{});
  push(ssh::ChannelData{"c"});
  push(ssh::EndOfData{});
  EXPECT_EQ(rung, 6);
  EXPECT_EQ(received(), (Trail{"data:ab", "resize:0x40", "data:c", "closed"}));
  EXPECT_EQ(received(), Trail{"closed"});  // and ever after
}

TEST_F(ChannelInputTest, NothingWaitingReadsAsNothing) {
  EXPECT_FALSE(input.try_next());
  push(ssh::ChannelData{"x"});
  EXPECT_EQ(received().front(), "data:x");
  EXPECT_FALSE(input.try_next());
}

TEST_F(ChannelInputTest, ChannelGoneReadsAsClosed) {
  int rung = 0;
  input.on_ready([&] { ++rung; });
  core->set_gone();
  EXPECT_EQ(rung, 1);
  EXPECT_EQ(received(), Trail{"closed"});
}

TEST_F(ChannelInputTest, TakingDataMakesRoomAtOnce) {
  push(ssh::ChannelData{"12345"});
  EXPECT_EQ(core->inbound_data_room(), ssh::ChannelCore::kInboundDataLimit - 5);
  EXPECT_EQ(received().front(), "data:12345");
  EXPECT_EQ(core->inbound_data_room(), ssh::ChannelCore::kInboundDataLimit);
}

}  // namespace
}  // namespace kestro::server

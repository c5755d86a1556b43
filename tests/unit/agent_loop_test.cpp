// The bot-mode loop against a real hub session on the system clock: hello first, delivered
// messages as records, input forms, pacing of queued text, the end of input, the close
// signal and a failed write.
#include "ui/agent_loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "front_end_test_util.h"
#include "hub_test_util.h"
#include "test_util.h"
#include "ui/agent.h"
#include "ui/session_io.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class AgentLoop : protected test::FrontEndIo, public chat::HubTest {
 protected:
  // Pacing needs time that moves: these hubs run on the system clock.
  void SetUp() override { live_hub(small_config()); }
  void live_hub(chat::ChatConfig c) { hub = chat::Hub::make(std::move(c), core::Clock::system()); }
  // A pacer of `rate` lines per second and a capacity of burst - 1.
  void live_hub(double rate, double burst) {
    chat::ChatConfig c = small_config();
    c.msg_rate = rate;
    c.msg_burst = burst;
    live_hub(c);
  }

  void start(chat::SessionHandle& h) {
    started = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, run_agent(io, hub, h), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = std::chrono::steady_clock::now();
      done = true;
    });
  }
  template <class P>
  bool run_until(P pred, std::chrono::milliseconds limit = 3000ms) {
    return test::run_until(ctx, pred, limit);
  }
  void send_data(std::string bytes) { send({InputEvent::Data{std::move(bytes)}}); }

  // Every record written so far; each line must be one JSON object.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = rec->data.find('\n', from)) != std::string::npos; from = nl + 1)
      out.push_back(Json::parse(rec->data.substr(from, nl - from)));
    EXPECT_EQ(from, rec->data.size()) << "unterminated record";
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const Json& j : records()) out.push_back(j.at("type").get<std::string>());
    return out;
  }
  bool has_type(std::string_view t) const {
    for (const std::string& s : types())
      if (s == t) return true;
    return false;
  }
  // Chat posts another session received, in order.
  std::vector<chat::MessagePtr> posts(chat::SessionHandle& h) {
    for (const auto& m : drain(h))
      if (m->kind == chat::MessageKind::Chat) seen_posts.push_back(m);
    return seen_posts;
  }

  // The hub's sessions keep our wakers and with them channels of `ctx`: the hub goes first.
  void TearDown() override { hub.reset(); }

  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;
  std::vector<chat::MessagePtr> seen_posts;
};

TEST_F(AgentLoop, HelloFirstThenTheGreetingAsRecords) {
  chat::SessionHandle h = connect("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return records().size() == 3; })) << rec->data;
  const std::vector<Json> r = records();
  EXPECT_EQ(r.front().at("type"), "hello");
  EXPECT_EQ(r.front().at("nick"), nick(h));
  EXPECT_EQ(r.front().at("room"), "general");
  EXPECT_EQ(r.front().at("limits").at("max_split"), 8);
  EXPECT_EQ(r[1].at("type"), "info");  // the greeting
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, PlainLinePostedAtOnceAndEchoedAsSelf) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send_data("  hello there  \n");
  ASSERT_TRUE(run_until([&] { return posts(other).size() == 1; }));
  EXPECT_EQ(posts(other)[0]->text, "hello there");
  ASSERT_TRUE(run_until([&] { return has_type("chat"); })) << rec->data;
  for (const Json& j : records())
    if (j.at("type") == "chat") {
      EXPECT_EQ(j.value("self", false), true) << j.dump();
    }
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, DeliveredMentionIsMarked) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  (void)hub->input(other.id, "hi " + nick(h));
  ASSERT_TRUE(run_until([&] { return has_type("chat"); })) << rec->data;
  const Json last = records().back();
  EXPECT_EQ(last.at("from"), nick(other));
  EXPECT_EQ(last.at("mention"), true);
  EXPECT_FALSE(last.contains("self"));
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, HistoryBatchIsWrittenMessageByMessage) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::Message batch = chat::Message::make(chat::MessageKind::History, "", "");
  batch.is_history = true;
  for (const char* t : {"one", "two"}) {
    chat::Message m = chat::Message::make(chat::MessageKind::Chat, t, "");
    m.from = "old";
    m.room = "general";
    m.is_history = true;
    batch.backlog.push_back(std::make_shared<const chat::Message>(std::move(m)));
  }
  state([&](chat::HubState& st) {
    return st.session(h.id)->tx.try_push(std::make_shared<const chat::Message>(batch));
  });
  start(h);
  ASSERT_TRUE(run_until([&] { return records().size() == 3; })) << rec->data;
  const std::vector<Json> r = records();
  EXPECT_EQ(r[1].at("text"), "one");
  EXPECT_EQ(r[2].at("text"), "two");
  EXPECT_EQ(r[2].at("history"), true);
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, PingBadJsonAndEmptyLines) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  // LF CR ends a line and gives an empty one, which does nothing.
  send_data("{\"type\":\"ping\"}\n\r\n{\n");
  ASSERT_TRUE(run_until([&] { return records().size() == 3; })) << rec->data;
  const std::vector<Json> r = records();
  EXPECT_EQ(r[1].at("type"), "pong");
  EXPECT_EQ(r[2].at("type"), "error");
  EXPECT_EQ(r[2].at("en"), "Bad input: EOF while parsing an object at line 1 column 1");
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, QuitEndsAtOnceAndDropsTheRest) {
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send_data("/quit\nlater\n");
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(types().back(), "bye");
  EXPECT_TRUE(posts(other).empty());
}

TEST_F(AgentLoop, TextIsPacedByTheBucket) {
  live_hub(20.0, 3.0);  // capacity 2, then one line every 0.05 s + 0.02 s
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send_data(R"({"text":"l1\nl2\nl3\nl4\nl5"})"
            "\n");
  ASSERT_TRUE(run_until([&] { return posts(other).size() == 5; })) << rec->data;
  const auto p = posts(other);
  const auto gap = [&](std::size_t k) { return p[k]->time - p[k - 1]->time; };
  EXPECT_LT(gap(1), 40ms);                    // the burst goes at once
  EXPECT_GE(gap(2), 65ms);                    // a whole token plus the margin
  EXPECT_GE(p[4]->time - p[1]->time, 165ms);  // then one every 50 ms
  for (std::size_t k = 0; k < p.size(); ++k) EXPECT_EQ(p[k]->text, "l" + std::to_string(k + 1));
  EXPECT_FALSE(has_type("error")) << rec->data;  // the hub's flood rule never tripped
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AgentLoop, EndOfInputWithEmptyQueueEndsAfterTheGraceWithoutDisconnect) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return has_type("hello"); }));
  send({InputEvent::Closed{}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_GE(ended - started, kAgentFinalDrainDelay);
  EXPECT_FALSE(has_type("disconnect"));
}

TEST_F(AgentLoop, EndOfInputWaitsForQueuedLines) {
  live_hub(20.0, 2.0);  // capacity 1
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send_data(R"({"text":"a\nb\nc"})"
            "\n");
  send({InputEvent::Closed{}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(posts(other).size(), 3u);
  EXPECT_FALSE(has_type("disconnect"));
}

TEST_F(AgentLoop, UnfinishedQuitAtEndOfInputIsAnsweredThenClosing) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  send_data("/qu");
  send_data("it");
  send({InputEvent::Closed{}});
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(types().back(), "bye");
  EXPECT_GE(ended - started, kAgentFinalDrainDelay);  // ended through the closing path
}

TEST_F(AgentLoop, EndedInputQueueCountsAsEndOfInput) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  send_data("{\"type\":\"ping\"}\n/quit");
  // Closing the channel drops what it still holds: wait until the data was taken.
  ASSERT_TRUE(run_until([&] { return has_type("pong"); }));
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(types().back(), "bye");
}

TEST_F(AgentLoop, CloseSignalDropsQueuedLinesAndSendsDisconnect) {
  live_hub(0.01, 2.0);  // capacity 1, then one line per 100 s
  chat::SessionHandle h = connect_quiet("k1");
  chat::SessionHandle other = connect_quiet("k2");
  start(h);
  send_data(R"({"text":"a\nb\nc"})"
            "\n");
  ASSERT_TRUE(run_until([&] { return posts(other).size() == 1; }));
  chat::HubTestPeer::disconnect(*hub, h.id, "踢出 kicked", chat::RoomEvent::Kicked);
  ASSERT_TRUE(run_until([&] { return done; }));
  const Json last = records().back();
  EXPECT_EQ(last.at("type"), "disconnect");
  EXPECT_EQ(last.at("text"), "踢出 kicked");
  EXPECT_EQ(posts(other).size(), 1u);
}

// The hub drops the session after the loop read the event that completes a line and
// before the line reaches the hub: even a /quit then meets a session that is gone, and
// the bot is told why instead of "bye". Typed, and unfinished at the end of input.
struct DroppedLineCase {
  const char* name;
  std::vector<InputEvent> events;  // the last one is read just before the hub drops us
};

class AgentLoopDroppedLine : public AgentLoop,
                             public ::testing::WithParamInterface<DroppedLineCase> {};

TEST_P(AgentLoopDroppedLine, EndsWithTheFarewell) {
  const std::vector<InputEvent>& events = GetParam().events;
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return has_type("hello"); }));
  input->on_read = [&](const InputEvent& ev) {
    if (ev.v.index() == events.back().v.index())
      chat::HubTestPeer::disconnect(*hub, h.id, "踢出 kicked", chat::RoomEvent::Kicked);
  };
  for (const InputEvent& ev : events) send(ev);
  ASSERT_TRUE(run_until([&] { return done; }));
  const Json last = records().back();
  EXPECT_EQ(last.at("type"), "disconnect");
  EXPECT_EQ(last.at("text"), "踢出 kicked");
  EXPECT_FALSE(has_type("bye")) << rec->data;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentLoopDroppedLine,
    ::testing::Values(DroppedLineCase{"Typed", {{InputEvent::Data{"/quit\n"}}}},
                      DroppedLineCase{"UnfinishedAtEndOfInput",
                                      {{InputEvent::Data{"/quit"}}, {InputEvent::Closed{}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentLoop, CloseSignalWithoutFarewellStillSendsDisconnect) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return has_type("hello"); }));
  chat::HubTestPeer::disconnect(*hub, h.id, "", chat::RoomEvent::Left);
  ASSERT_TRUE(run_until([&] { return done; }));
  const Json last = records().back();
  EXPECT_EQ(last.at("type"), "disconnect");
  EXPECT_FALSE(last.contains("text"));
}

TEST_F(AgentLoop, FailedWriteEndsAtOnce) {
  chat::SessionHandle h = connect("k1");
  rec->fail = true;
  start(h);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_EQ(rec->data, "");
}

TEST_F(AgentLoop, RecordsOfOnePassGoOutInOneWrite) {
  chat::SessionHandle h = connect_quiet("k1");
  start(h);
  ASSERT_TRUE(run_until([&] { return has_type("hello"); }));
  const std::size_t writes = rec->writes;
  send_data(R"({"type":"ping"})"
            "\n"
            R"({"type":"ping"})"
            "\n");
  ASSERT_TRUE(run_until([&] { return records().size() == 3; }));
  EXPECT_EQ(rec->writes, writes + 1);
  EXPECT_EQ(rec->flushes, rec->writes);
  input->close();
  ASSERT_TRUE(run_until([&] { return done; }));
}

}  // namespace
}  // namespace kestro::ui

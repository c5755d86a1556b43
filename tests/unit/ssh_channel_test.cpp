/*
 * Tests the two sides of an SSH session channel. The test plays the connection side by hand,
 * through ChannelCore's push_inbound, set_gone, take_output and output_taken. The session side
 * runs as coroutines that read and write through a SessionChannel built on the same core. Messages
 * queue inbound until a reader takes them, and output queues until the connection takes it. Byte
 * and message limits hold back either side, and each wake-up of the connection side goes through
 * the callback given to the core, which the fixture counts.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "server/ssh/channel.h"
#include "server/ssh/channel_core.h"

namespace kestro::server::ssh {
namespace {

// The connection side is driven by hand; the session side runs as coroutines on `io`.
struct SshChannel : ::testing::Test {
  // The context is only ever polled, never run, so a coroutine that blocks on the channel stays
  // suspended instead of hanging the test.
  asio::io_context io;
  // Counts calls of the core's wake callback; tests compare it before and after a step to see that
  // the connection side was notified.
  std::atomic<int> wakes{0};
  std::shared_ptr<ChannelCore> core =
      std::make_shared<ChannelCore>(io.get_executor(), [this] { ++wakes; });
  std::shared_ptr<SessionChannel> channel = std::make_shared<SessionChannel>(core);

  // Runs ready work without waiting for anything.
  void settle() {
    // poll leaves the context stopped once it runs out of work, so without restart a second settle
    // would run nothing.
    io.restart();
    io.poll();
  }

  template <class F>
  void spawn(F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
  }

  // One reader asks for n messages in a row, and the context is settled once. If the reader blocks
  // early, fewer than n entries come back, which the size assertions catch.
  std::vector<std::optional<ChannelMessage>> read_n(int n) {
    std::vector<std::optional<ChannelMessage>> got;
    spawn([&, n]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) got.push_back(co_await channel->next_message());
    });
    settle();
    return got;
  }
};

// Requests and data of different kinds come out in push order.
TEST_F(SshChannel, MessagesArriveInOrder) {
  core->push_inbound(PtyRequest{"xterm", 80, 24, 0, 0});
  core->push_inbound(EnvRequest{"LANG", "C"});
  core->push_inbound(ShellRequest{});
  core->push_inbound(ChannelData{"hi"});
  auto got = read_n(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<PtyRequest>(*got[0]).term, "xterm");
  EXPECT_EQ(std::get<EnvRequest>(*got[1]).name, "LANG");
  EXPECT_TRUE(std::holds_alternative<ShellRequest>(*got[2]));
  EXPECT_EQ(std::get<ChannelData>(*got[3]).bytes, "hi");
}

TEST_F(SshChannel, WaitingReaderIsWokenByAMessage) {
  std::optional<ChannelMessage> got;
  bool done = false;
  spawn([&]() -> asio::awaitable<void> {
    got = co_await channel->next_message();
    done = true;
  });
  settle();
  EXPECT_FALSE(done);
  core->push_inbound(ExecRequest{"ls"});
  settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<ExecRequest>(*got).command, "ls");
}

// Once a ChannelClose is queued, later inbound data is never delivered; the next read yields an
// empty optional.
TEST_F(SshChannel, NothingAfterClose) {
  core->push_inbound(ChannelClose{});
  core->push_inbound(ChannelData{"late"});
  auto got = read_n(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ChannelClose>(*got[0]));
  EXPECT_FALSE(got[1].has_value());
}

// After set_gone, messages already queued are still read, then reads end with an empty optional
// and push_inbound refuses new messages.
TEST_F(SshChannel, GoneConnectionDrainsThenEnds) {
  core->push_inbound(ChannelData{"last"});
  core->set_gone();
  auto got = read_n(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ChannelData>(*got[0]).bytes, "last");
  EXPECT_FALSE(got[1].has_value());
  EXPECT_FALSE(core->push_inbound(ChannelData{"x"}));
}

TEST_F(SshChannel, GoneWakesAWaitingReader) {
  bool ended = false;
  spawn([&]() -> asio::awaitable<void> {
    auto m = co_await channel->next_message();
    ended = !m.has_value();
  });
  settle();
  core->set_gone();
  settle();
  EXPECT_TRUE(ended);
}

// Worked numbers: limit-10 bytes fit, leaving 10 bytes of room; 11 more bytes are refused, but
// exactly 10 fit and leave 0. Reading the first message frees big.size() bytes, so the room
// becomes limit-10.
TEST_F(SshChannel, InboundDataIsBounded) {
  std::string big(ChannelCore::kInboundDataLimit - 10, 'a');
  EXPECT_TRUE(core->push_inbound(ChannelData{big}));
  EXPECT_EQ(core->inbound_data_room(), 10u);
  EXPECT_FALSE(core->push_inbound(ChannelData{std::string(11, 'b')}));
  EXPECT_TRUE(core->push_inbound(ChannelData{std::string(10, 'b')}));
  EXPECT_EQ(core->inbound_data_room(), 0u);
  int before = wakes;
  read_n(1);
  EXPECT_EQ(core->inbound_data_room(), big.size());
  EXPECT_GT(wakes, before);  // the connection is told to pull what it held back
}

// Only the message count is limited here: EndOfData and ChannelClose are still accepted once the
// limit is reached.
TEST_F(SshChannel, OtherMessagesAreBoundedButEndAndCloseAreKept) {
  for (std::size_t i = 0; i < ChannelCore::kInboundMessageLimit; ++i)
    EXPECT_TRUE(core->push_inbound(EnvRequest{"K", "V"}));
  EXPECT_FALSE(core->push_inbound(EnvRequest{"K", "V"}));
  EXPECT_TRUE(core->push_inbound(EndOfData{}));
  EXPECT_TRUE(core->push_inbound(ChannelClose{}));
}

// Two window changes queued back to back reach the reader as one, carrying the later size of 20
// columns.
TEST_F(SshChannel, QueuedWindowChangesCollapseToTheLatest) {
  core->push_inbound(WindowChange{10, 10, 0, 0});
  core->push_inbound(WindowChange{20, 5, 0, 0});
  core->push_inbound(ChannelData{"x"});
  auto got = read_n(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<WindowChange>(*got[0]).cols, 20u);
  EXPECT_TRUE(std::holds_alternative<ChannelData>(*got[1]));
}

// Data, exit status, EOF and close reach the connection in the order the session issued them, and
// queuing output wakes the connection.
TEST_F(SshChannel, OutputKeepsCallOrder) {
  spawn([&]() -> asio::awaitable<void> {
    co_await channel->write("one");
    channel->send_exit_status(3);
    channel->send_eof();
    channel->close();
  });
  settle();
  auto out = core->take_output();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<OutData>(out[0]).bytes, "one");
  EXPECT_EQ(std::get<OutExitStatus>(out[1]).status, 3u);
  EXPECT_TRUE(std::holds_alternative<OutEof>(out[2]));
  EXPECT_TRUE(std::holds_alternative<OutClose>(out[3]));
  EXPECT_GT(wakes, 0);
}

// Each write is half the limit, so after two writes the queued bytes equal the limit and the third
// suspends. Reporting half the limit as taken frees room for it.
TEST_F(SshChannel, WriteWaitsAboveTheLimitUntilOutputIsTaken) {
  int written = 0;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      if (co_await channel->write(std::string(SessionChannel::kOutputLimit / 2, 'x'))) ++written;
    }
  });
  settle();
  EXPECT_EQ(written, 2);  // the third waits: the limit is reached
  core->take_output();
  core->output_taken(SessionChannel::kOutputLimit / 2);
  settle();
  EXPECT_EQ(written, 3);
}

// flush stays suspended until output_taken accounts for all 3 bytes of "abc".
TEST_F(SshChannel, FlushWaitsUntilEverythingIsTaken) {
  bool flushed = false;
  spawn([&]() -> asio::awaitable<void> {
    co_await channel->write("abc");
    flushed = co_await channel->flush();
  });
  settle();
  EXPECT_FALSE(flushed);
  core->take_output();
  core->output_taken(3);
  settle();
  EXPECT_TRUE(flushed);
}

// A write after close returns false instead of queuing, and the channel reports itself gone.
TEST_F(SshChannel, WritesFailAfterCloseAndWhenGone) {
  std::optional<bool> after_close;
  spawn([&]() -> asio::awaitable<void> {
    channel->close();
    after_close = co_await channel->write("x");
  });
  settle();
  ASSERT_TRUE(after_close.has_value());
  EXPECT_FALSE(*after_close);
  EXPECT_TRUE(channel->is_gone());
}

// The first write fills the output limit exactly, so the second suspends. set_gone then releases
// it with false.
TEST_F(SshChannel, GoneReleasesAWaitingWriter) {
  std::optional<bool> result;
  spawn([&]() -> asio::awaitable<void> {
    co_await channel->write(std::string(SessionChannel::kOutputLimit, 'x'));
    result = co_await channel->write("more");
  });
  settle();
  EXPECT_FALSE(result.has_value());
  core->set_gone();
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

// Dropping the only SessionChannel handle queues an OutClose for the connection without any
// explicit call.
TEST_F(SshChannel, DroppingTheLastHandleClosesTheChannel) {
  channel.reset();
  auto out = core->take_output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OutClose>(out[0]));
}

}  // namespace
}  // namespace kestro::server::ssh

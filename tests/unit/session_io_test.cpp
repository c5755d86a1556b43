// SessionIo glue: flush_output, receiving input without waiting, the wake signal and its
// race against the input queue, and the input queue closing with SessionIo.
#include "ui/session_io.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "chat/delivery.h"

namespace kestro::ui {
namespace {

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  ctx.restart();
  return fut.get();
}

struct IoFixture : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<MemoryWriter::Record> rec = std::make_shared<MemoryWriter::Record>();
  SessionIo io{make_input_channel(ctx.get_executor()), std::make_unique<MemoryWriter>(rec)};
};

using FlushOutput = IoFixture;

TEST_F(FlushOutput, EmptyBytesTouchNothing) {
  EXPECT_TRUE(run(ctx, flush_output(io, "")));
  EXPECT_EQ(rec->writes, 0u);
  EXPECT_EQ(rec->flushes, 0u);
}

TEST_F(FlushOutput, WritesThenFlushes) {
  EXPECT_TRUE(run(ctx, flush_output(io, "abc")));
  EXPECT_TRUE(run(ctx, flush_output(io, "def")));
  EXPECT_EQ(rec->data, "abcdef");
  EXPECT_EQ(rec->writes, 2u);
  EXPECT_EQ(rec->flushes, 2u);
}

TEST_F(FlushOutput, FailedWriteReportsFailure) {
  rec->fail = true;
  EXPECT_FALSE(run(ctx, flush_output(io, "abc")));
  EXPECT_EQ(rec->data, "");
}

using InputQueue = IoFixture;

TEST_F(InputQueue, TryReceiveTakesWhatIsWaiting) {
  EXPECT_FALSE(try_receive_input(*io.input));
  ASSERT_TRUE(io.input->try_send(asio::error_code{}, InputEvent{InputEvent::Resize{3, 4}}));
  auto ev = try_receive_input(*io.input);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<InputEvent::Resize>(ev->v));
  EXPECT_EQ(std::get<InputEvent::Resize>(ev->v).cols, 3u);
  EXPECT_FALSE(try_receive_input(*io.input));
}

TEST_F(InputQueue, EndedQueueReadsAsClosed) {
  io.input->close();
  auto ev = try_receive_input(*io.input);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<InputEvent::Closed>(ev->v));
}

TEST_F(InputQueue, HoldsSixtyFourEvents) {
  for (std::size_t i = 0; i < kInputCapacity; ++i)
    ASSERT_TRUE(io.input->try_send(asio::error_code{}, InputEvent{InputEvent::Data{"x"}}));
  EXPECT_FALSE(io.input->try_send(asio::error_code{}, InputEvent{InputEvent::Data{"x"}}));
}

TEST(SessionIoLife, DroppingItEndsAWaitingPump) {
  asio::io_context ctx;
  auto ch = make_input_channel(ctx.get_executor());
  auto io = std::make_unique<SessionIo>(ch, nullptr);
  for (std::size_t i = 0; i < kInputCapacity; ++i)
    ASSERT_TRUE(ch->try_send(asio::error_code{}, InputEvent{InputEvent::Data{"x"}}));
  // The pump's next send waits for room; dropping SessionIo must end that wait with an error.
  auto pump = [ch]() -> asio::awaitable<bool> {
    auto [ec] = co_await ch->async_send(asio::error_code{}, InputEvent{InputEvent::Closed{}},
                                        asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto fut = asio::co_spawn(ctx, pump(), asio::use_future);
  ctx.poll();
  io.reset();
  ctx.run();
  EXPECT_FALSE(fut.get());
}

using Wake = IoFixture;

TEST_F(Wake, ReturnsTheInputEvent) {
  WakeSignal wake(ctx.get_executor());
  ASSERT_TRUE(io.input->try_send(asio::error_code{}, InputEvent{InputEvent::Data{"hi"}}));
  auto ev = run(ctx, wake.wait_or_input(*io.input));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<InputEvent::Data>(ev->v).bytes, "hi");
}

TEST_F(Wake, ReturnsNothingOnAWake) {
  WakeSignal wake(ctx.get_executor());
  wake.wake();
  EXPECT_FALSE(run(ctx, wake.wait_or_input(*io.input)));
}

TEST_F(Wake, EndedInputReadsAsClosed) {
  WakeSignal wake(ctx.get_executor());
  io.input->close();
  auto ev = run(ctx, wake.wait_or_input(*io.input));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<InputEvent::Closed>(ev->v));
}

TEST_F(Wake, InputReadyWithAWakeIsNeverLost) {
  // Whichever side wins, the event comes back from the wait or is still queued.
  for (int round = 0; round < 50; ++round) {
    WakeSignal wake(ctx.get_executor());
    wake.wake();
    ASSERT_TRUE(io.input->try_send(asio::error_code{}, InputEvent{InputEvent::Data{"x"}}));
    auto ev = run(ctx, wake.wait_or_input(*io.input));
    const int seen = (ev ? 1 : 0) + (try_receive_input(*io.input) ? 1 : 0);
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}

TEST_F(Wake, DeliveryWakerFromAnotherThread) {
  WakeSignal wake(ctx.get_executor());
  auto pair = chat::DeliveryPair::make();
  pair.rx.set_waker(wake.waker());
  std::thread producer(
      [&] { EXPECT_TRUE(pair.tx.try_push(std::make_shared<const chat::Message>())); });
  auto ev = run(ctx, wake.wait_or_input(*io.input));
  producer.join();
  EXPECT_FALSE(ev);
  EXPECT_EQ(pair.rx.try_pop().status, chat::DeliveryReceiver::Status::Message);
}

TEST_F(Wake, FarewellAndDroppedSenderWake) {
  WakeSignal wake(ctx.get_executor());
  auto pair = chat::SessionControlPair::make();
  pair.rx.set_waker(wake.waker());
  pair.tx.set_farewell("bye");
  run(ctx, wake.wait());
  EXPECT_TRUE(pair.rx.changed());
  { chat::SessionControl gone = std::move(pair.tx); }
  run(ctx, wake.wait());
  EXPECT_TRUE(pair.rx.read().sender_gone);
}

}  // namespace
}  // namespace kestro::ui

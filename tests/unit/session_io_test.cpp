// SessionIo glue (flush_output, the hand-filled input queue) and the Wake: rings kept,
// rings after the Wake is gone, cross-thread rings coalesced, and no wake lost to a race.
#include "ui/session_io.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "chat/delivery.h"
#include "ui/wake.h"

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
  SessionIo io{std::make_shared<QueueInput>(), std::make_unique<MemoryWriter>(rec)};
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

TEST(QueueInputTest, TakesWhatIsWaitingThenClosedForever) {
  QueueInput input;
  int rung = 0;
  input.on_ready([&] { ++rung; });
  EXPECT_FALSE(input.try_next());
  input.push(InputEvent{InputEvent::Resize{3, 4}});
  input.close();
  EXPECT_EQ(rung, 2);
  auto ev = input.try_next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<InputEvent::Resize>(ev->v).cols, 3u);
  for (int i = 0; i < 2; ++i) {
    ev = input.try_next();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<InputEvent::Closed>(ev->v));
  }
}

// ---- Wake ----

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(WakeTest, ARingBeforeTheWaitIsKept) {
  asio::io_context ctx;
  ui::Wake wake(ctx.get_executor());
  wake.notify();
  const auto t0 = Clock::now();
  run(ctx, [&]() -> asio::awaitable<bool> {
    co_await wake.wait_until(Clock::now() + 10s);
    co_return true;
  }());
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(WakeTest, NotifierOfAGoneWakeDoesNothing) {
  asio::io_context ctx;
  std::function<void()> ring;
  chat::Waker waker;
  {
    ui::Wake wake(ctx.get_executor());
    ring = wake.notifier();
    waker = wake.waker();
  }
  ring();
  waker();
  EXPECT_EQ(ctx.poll(), 0u);
}

TEST(WakeTest, FarewellAndDroppedSenderWake) {
  asio::io_context ctx;
  ui::Wake wake(ctx.get_executor());
  auto pair = chat::SessionControlPair::make();
  pair.rx.set_waker(wake.waker());
  pair.tx.set_farewell("bye");
  run(ctx, wake.wait());
  EXPECT_TRUE(pair.rx.changed());
  wake.rearm();
  { chat::SessionControl gone = std::move(pair.tx); }
  run(ctx, wake.wait());
  EXPECT_TRUE(pair.rx.read().sender_gone);
}

// Many pushes from another loop's thread before the consumer looks: one post for the
// whole batch of sessions on the loop, one wake per session, and none after the drain.
TEST(WakeTest, RingsFromAnotherThreadCoalesce) {
  asio::io_context ctx;
  constexpr int kSessions = 10;
  std::vector<std::unique_ptr<ui::Wake>> wakes;
  std::vector<chat::DeliveryPair> queues;
  for (int i = 0; i < kSessions; ++i) {
    wakes.push_back(std::make_unique<ui::Wake>(ctx.get_executor()));
    queues.push_back(chat::DeliveryPair::make());
    queues.back().rx.set_waker(wakes.back()->waker());
  }
  std::thread producer([&] {
    for (int line = 0; line < 50; ++line)
      for (auto& q : queues) ASSERT_TRUE(q.tx.try_push(std::make_shared<const chat::Message>()));
  });
  producer.join();
  EXPECT_EQ(ctx.poll(), 1u);  // the batcher's one post; nobody waits yet
  ctx.restart();
  for (int i = 0; i < kSessions; ++i) {
    wakes[i]->rearm();
    int drained = 0;
    while (queues[i].rx.try_pop().status == chat::DeliveryReceiver::Status::Message) ++drained;
    EXPECT_EQ(drained, 50);
    // The ring is consumed by the first wait; a second wait runs to its deadline.
    const auto t0 = Clock::now();
    run(ctx, [&]() -> asio::awaitable<bool> {
      co_await wakes[i]->wait_until(Clock::now() + 10s);
      co_await wakes[i]->wait_until(Clock::now() + 20ms);
      co_return true;
    }());
    EXPECT_GE(Clock::now() - t0, 20ms);
    EXPECT_LT(Clock::now() - t0, 5s);
  }
}

// A producer on another thread races the consumer's drain; every message must be seen
// without ever waiting for the (long) deadline, which only a lost wake would reach.
TEST(WakeTest, NoLostWakeWhenAPushRacesADrain) {
  asio::io_context ctx;
  ui::Wake wake(ctx.get_executor());
  auto pair = chat::DeliveryPair::make();
  pair.rx.set_waker(wake.waker());
  constexpr int kMessages = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      while (!pair.tx.try_push(std::make_shared<const chat::Message>())) std::this_thread::yield();
      if (i % 7 == 0) std::this_thread::yield();
    }
  });
  int seen = 0;
  bool timed_out = false;
  run(ctx, [&]() -> asio::awaitable<bool> {
    while (seen < kMessages && !timed_out) {
      wake.rearm();
      while (pair.rx.try_pop().status == chat::DeliveryReceiver::Status::Message) ++seen;
      if (seen == kMessages) break;
      const auto deadline = Clock::now() + 5s;
      co_await wake.wait_until(deadline);
      if (Clock::now() >= deadline) timed_out = true;
    }
    co_return true;
  }());
  producer.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(seen, kMessages);
}

}  // namespace
}  // namespace kestro::ui

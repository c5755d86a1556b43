// The loop count, the choice of a connection's loop, and work handed from one loop's
// thread to another's.
#include "server/event_loops.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chat/delivery.h"

namespace kestro::server {
namespace {

using namespace std::chrono_literals;

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  return CPU_COUNT(&set);
}

TEST(UsableCpus, IsTheAffinityMaskNotTheMachine) {
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(affinity_count()));

  // A thread allowed one CPU counts one, however many the machine has.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mine), &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) == 0) seen = usable_cpus();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

TEST(Loops, NextGoesRoundAllLoops) {
  asio::io_context a(1), b(1), c(1);
  Loops loops({a.get_executor(), b.get_executor(), c.get_executor()});
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_TRUE(loops[1] == asio::any_io_executor(b.get_executor()));
  std::vector<asio::any_io_executor> got;
  for (int i = 0; i < 7; ++i) got.push_back(loops.next());
  const asio::any_io_executor want[] = {a.get_executor(), b.get_executor(), c.get_executor()};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i % 3]) << i;
}

// Two loops, each an io_context run by one thread, as the runtime builds them.
class TwoLoops : public ::testing::Test {
 protected:
  TwoLoops() {
    for (auto* loop : {&a_, &b_}) {
      threads_.emplace_back([loop] { loop->run(); });
    }
  }
  ~TwoLoops() override {
    keep_a_.reset();
    keep_b_.reset();
    a_.stop();
    b_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename Pred>
  static bool wait_until(Pred done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  asio::io_context a_{1};
  asio::io_context b_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_a_ = asio::make_work_guard(a_);
  asio::executor_work_guard<asio::io_context::executor_type> keep_b_ = asio::make_work_guard(b_);
  std::vector<std::thread> threads_;
};

// A task on loop A delivers to a consumer on loop B through the hub's queue and a waker
// that posts to B, as a front end on another loop is woken: every message arrives exactly
// once, in order, on B's thread, with no more drains than messages.
TEST_F(TwoLoops, WorkHandedToAnotherLoopIsSeenExactlyOnce) {
  constexpr int kMessages = 2000;
  auto pair = std::make_shared<chat::DeliveryPair>(chat::DeliveryPair::make());
  struct Consumer {
    std::atomic<bool> armed{false};
    std::mutex mu;
    std::vector<std::uint64_t> ids;
    std::thread::id thread;
    bool wrong_thread = false;
    std::atomic<int> drains{0};
    std::atomic<bool> closed{false};
  };
  auto consumer = std::make_shared<Consumer>();
  asio::post(b_, [&] { consumer->thread = std::this_thread::get_id(); });
  // The waker lives in the queue: it must not own the queue.
  auto drain = [weak = std::weak_ptr<chat::DeliveryPair>(pair), consumer] {
    auto pair = weak.lock();
    if (!pair) return;
    consumer->armed = false;  // before popping: a push after the last pop wakes again
    ++consumer->drains;
    std::lock_guard lock(consumer->mu);
    if (std::this_thread::get_id() != consumer->thread) consumer->wrong_thread = true;
    for (;;) {
      auto pop = pair->rx.try_pop();
      if (pop.status == chat::DeliveryReceiver::Status::Message) {
        consumer->ids.push_back(pop.message->id);
        continue;
      }
      if (pop.status == chat::DeliveryReceiver::Status::Closed) consumer->closed = true;
      break;
    }
  };
  auto b = b_.get_executor();
  asio::post(b_, [pair, consumer, b, drain] {
    pair->rx.set_waker([consumer, b, drain] {
      if (!consumer->armed.exchange(true)) asio::post(b, drain);
    });
    drain();  // pushes made before the waker was installed
  });

  // The producer on loop A; the queue holds 128, so it waits for room between pushes.
  std::atomic<bool> produced{false};
  std::function<void(int)> push_from = [&, pair](int next) {
    while (next <= kMessages) {
      chat::Message m = chat::Message::make(chat::MessageKind::Chat, "x", "");
      m.id = static_cast<std::uint64_t>(next);
      if (!pair->tx.try_push(std::make_shared<const chat::Message>(std::move(m)))) {
        asio::post(a_, [&push_from, next] { push_from(next); });
        return;
      }
      ++next;
    }
    pair->tx = chat::DeliverySender();  // the sender goes: the consumer sees Closed
    produced = true;
  };
  asio::post(a_, [&push_from] { push_from(1); });

  ASSERT_TRUE(wait_until([&] { return produced.load() && consumer->closed.load(); }));
  std::lock_guard lock(consumer->mu);
  EXPECT_FALSE(consumer->wrong_thread);
  ASSERT_EQ(consumer->ids.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(consumer->ids[i], static_cast<std::uint64_t>(i + 1));
  EXPECT_LE(consumer->drains.load(), kMessages + 2);
}

}  // namespace
}  // namespace kestro::server

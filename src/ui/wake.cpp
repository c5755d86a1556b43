// Wake and the per-loop batcher behind its cross-thread waker. The batcher is an Asio
// service of the loop's io_context, so every loop has its own without any global: armed
// Wakes go onto a lock-free stack and the loop is posted once when the stack was empty.
#include "ui/wake.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <utility>

namespace kestro::ui {

class WakeBatcher;

namespace detail {

struct WakeState {
  WakeState(asio::any_io_executor e, WakeBatcher& b) : ex(std::move(e)), batcher(b) {}

  asio::any_io_executor ex;
  WakeBatcher& batcher;
  Wake* owner = nullptr;            // the loop's thread only; null once the Wake is gone
  std::atomic<bool> gone{false};    // the Wake is gone: rings are dropped
  std::atomic<bool> armed{false};   // rung since the task last looked
  std::atomic<bool> queued{false};  // on the batcher's stack
  WakeState* next = nullptr;        // the stack's link, while queued
  std::shared_ptr<WakeState> hold;  // keeps the state alive while queued
};

}  // namespace detail

class WakeBatcher final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakeBatcher(asio::execution_context& ctx) : service(ctx) {}
  ~WakeBatcher() override { release(head_.exchange(nullptr)); }

  // Any thread. The caller won the state's `queued` flag and set its `hold`.
  void push(detail::WakeState& s) {
    detail::WakeState* old = head_.load(std::memory_order_relaxed);
    do {
      s.next = old;
    } while (!head_.compare_exchange_weak(old, &s, std::memory_order_release,
                                          std::memory_order_relaxed));
    // Only the ring that found the stack empty posts; the others ride along.
    if (old == nullptr) asio::post(s.ex, [this] { run(); });
  }

 private:
  void shutdown() override { release(head_.exchange(nullptr)); }

  static void release(detail::WakeState* s) {
    while (s) {
      detail::WakeState* next = s->next;
      std::shared_ptr<detail::WakeState> hold = std::move(s->hold);
      s->queued.store(false, std::memory_order_release);
      s = next;
    }
  }

  // On the loop's thread.
  void run() {
    detail::WakeState* s = head_.exchange(nullptr, std::memory_order_acquire);
    while (s) {
      detail::WakeState* next = s->next;
      std::shared_ptr<detail::WakeState> hold = std::move(s->hold);
      // Cleared before the ring: a ring after this line queues the state again.
      s->queued.store(false);
      if (s->owner) s->owner->notify();
      s = next;
    }
  }

  std::atomic<detail::WakeState*> head_{nullptr};
};

asio::execution_context::id WakeBatcher::id;

Wake::Wake(const asio::any_io_executor& ex) : timer_(ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  state_ = std::make_shared<detail::WakeState>(ex, asio::use_service<WakeBatcher>(ctx));
  state_->owner = this;
}

Wake::~Wake() {
  state_->owner = nullptr;
  state_->gone.store(true, std::memory_order_release);
}

void Wake::notify() {
  rung_ = true;
  if (waiting_) timer_.cancel();
}

std::function<void()> Wake::notifier() const {
  return [s = state_] {
    if (s->owner) s->owner->notify();
  };
}

chat::Waker Wake::waker() const {
  return [s = state_] {
    if (s->gone.load(std::memory_order_acquire)) return;
    // Sequentially consistent with rearm() and the batcher's clearing of `queued`: a ring
    // that finds either flag set is then always covered by a look that follows it.
    if (s->armed.exchange(true)) return;
    if (s->queued.exchange(true)) return;  // a post is on its way
    s->hold = s;
    s->batcher.push(*s);
  };
}

void Wake::rearm() { state_->armed.exchange(false); }

asio::awaitable<void> Wake::wait_until(TimePoint deadline) {
  if (!rung_) {
    timer_.expires_at(deadline);
    waiting_ = true;
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;  // a ring cancels the wait; a deadline ends it
    waiting_ = false;
  }
  rung_ = false;
}

}  // namespace kestro::ui

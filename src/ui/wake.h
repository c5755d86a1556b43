// The one wake primitive of a task on an event loop: a "look again" that the task's own
// loop rings directly (input arrived, output was taken) and that any other thread rings
// through the hub's wakers. Cross-thread rings are coalesced twice over: a Wake arms at
// most once until its task looks again, and each loop gets one post per batch of armed
// Wakes, however many sessions a room line reached.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "chat/delivery.h"

namespace kestro::ui {

namespace detail {
struct WakeState;
}

// Owned by one task and used on its loop's thread only, except for what waker() returns.
// A loop is an io_context run by one thread: the Wake relies on that.
class Wake {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Wake(const asio::any_io_executor& ex);
  ~Wake();  // later rings find nobody and do nothing
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Rings from the loop's own thread: the current or next wait returns at once.
  void notify();
  // notify() as a callback for sources on the same loop; safe to call after the Wake is
  // gone (it then does nothing).
  std::function<void()> notifier() const;

  // For the hub's delivery queue and farewell cell: never blocks, safe from any thread and
  // under the hub lock. It arms once; further rings are free until rearm().
  chat::Waker waker() const;
  // Call before looking at the sources the waker is installed on: a ring after this call
  // wakes again, a ring before it is covered by the look that follows.
  void rearm();

  // Returns once rung (at once when rung since the last wait) or at `deadline`.
  asio::awaitable<void> wait_until(TimePoint deadline);
  asio::awaitable<void> wait() { return wait_until(TimePoint::max()); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<detail::WakeState> state_;
  bool rung_ = false;
  bool waiting_ = false;  // a wait is on the timer: only then does a ring cancel it
};

}  // namespace kestro::ui

// The ShutdownSignal's waiters: one single-slot channel per pending wait, fed once by set.
#include "server/shutdown.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestro::server {

void ShutdownSignal::set() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    woken.swap(waiters_);
  }
  // Capacity 1 and one send per channel: never fails, never waits.
  for (auto& w : woken) w->try_send(std::error_code{}, true);
}

bool ShutdownSignal::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    if (set_) co_return;
    waiters_.push_back(waiter);
  }
  co_await waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  std::erase(waiters_, waiter);
}

}  // namespace kestro::server

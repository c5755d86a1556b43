// How the server is told to stop: the ShutdownSignal (a one-shot boolean many tasks wait on)
// and the fatal-error queue through which an accept loop ends the whole server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kestro::server {

// A boolean that starts false and is set to true at most once: the stop order the interrupt
// watcher gives, and the other one-shot orders of the stop (the ban saver's last save, its
// end). Shared by pointer between the writer and every task that waits on it. Thread-safe.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Sets the signal and wakes every waiter; later calls do nothing.
  void set();
  bool is_set() const;

  // Completes once the signal is set (at once when it already is), on the caller's
  // executor. It also completes, without throwing, when the wait is cancelled (for
  // instance as the losing side of `a || b`), so a caller that needs to know checks is_set.
  asio::awaitable<void> wait();

 private:
  using Waiter = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Carries the text of a fatal accept error to serve. Capacity 1: a second sender waits
// until the runtime goes away. Create with FatalErrorQueue(executor, 1).
using FatalErrorQueue = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;

}  // namespace kestro::server

// The read side of one connection under a token bucket, and the ClosedSignal through which
// the connection task ends a connection from outside the SSH code. The SSH bridge drives the
// stream; the connection task (accept.h) builds it and owns the signal's only writer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/token_bucket.h"

namespace kestro::server {

// One per connection, shared by the connection task and the stream. Set once (false to
// true), never reset. Thread-safe.
class ClosedSignal {
 public:
  ClosedSignal() = default;
  ClosedSignal(const ClosedSignal&) = delete;
  ClosedSignal& operator=(const ClosedSignal&) = delete;

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Stores true, then runs every subscribed callback once. Later calls do nothing.
  void close();

  // Completes once closed() is true (at once when it already is), on the caller's executor.
  // A cancelled wait (the losing side of `a || b`) also completes; check closed() after.
  asio::awaitable<void> wait();

  // Registration of a close callback; unregisters when destroyed. Once the destructor has
  // returned, the callback neither runs nor is running. Must not outlive its signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept
        : signal_(std::exchange(o.signal_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class ClosedSignal;
    Subscription(ClosedSignal* s, std::uint64_t id) : signal_(s), id_(id) {}
    ClosedSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Registers `on_close` to run once, on the thread that calls close() and under the
  // signal's own lock, so it must be cheap and only hand work on (a post). Register first,
  // then test closed(): a close that has already happened does not run the callback.
  [[nodiscard]] Subscription subscribe(std::function<void()> on_close);

 private:
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> subscribers_;
};

// The error every write reports once the connection's signal is closed: message "closed",
// equivalent to std::errc::connection_aborted.
std::error_code closed_error();

// How much one throttled read asks the socket for when the caller offers `room` bytes: the
// bucket's capacity (truncated, at least 1), but never more than `room`.
std::size_t throttled_read_size(double capacity, std::size_t room);

// A TCP connection whose reads are paced by a token bucket and end at the ClosedSignal.
// Writes are never paced.
//
// `rate` in bytes per second (0: no limit, never charged), `capacity` in bytes; the bucket
// starts full. Reads ask the socket for at most the capacity. A read that overdraws the
// bucket delivers its bytes at once; the next read first waits out the debt. After the signal is
// closed, every read reports asio::error::eof (also one already waiting for data or for the
// debt) and every write fails with closed_error(). Other socket errors pass through
// unchanged and leave the bucket as it was. A client's end-of-file refills the bucket and
// charges nothing.
//
// Two forms of each direction with the same pacing: read()/write() wait inside, with the
// caller's buffer; wait_readable()/read_now() and wait_writable()/write_now() wait for
// readiness without any buffer and then move bytes without waiting, so an idle connection
// holds no buffer at all.
//
// Threading: the socket's executor must run on one thread (a one-thread context, or a
// strand), and every operation is started from it; at most one read-side and one write-side
// operation outstanding at a time, as for any Asio stream. The object must outlive its
// operations. The socket is in non-blocking mode.
class ThrottledStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  // Where "now" comes from; tests hand in their own.
  using NowFn = std::function<core::Instant()>;

  ThrottledStream(asio::ip::tcp::socket inner, std::shared_ptr<ClosedSignal> signal, double rate,
                  double capacity, NowFn now = {});
  ~ThrottledStream();
  ThrottledStream(ThrottledStream&&) noexcept;
  ThrottledStream& operator=(ThrottledStream&&) = delete;
  ThrottledStream(const ThrottledStream&) = delete;
  ThrottledStream& operator=(const ThrottledStream&) = delete;

  executor_type get_executor() { return io_->socket.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return io_->socket; }
  const core::TokenBucket& bucket() const { return bucket_; }
  // When the next read may start; nullopt when no wait is pending.
  std::optional<core::Instant> throttled_until() const { return throttle_until_; }

  // Closes the sending direction of the socket (TCP FIN); ignores the ClosedSignal.
  void shutdown_send(std::error_code& ec);

  struct IoResult {
    std::error_code ec;
    std::size_t n = 0;
  };
  asio::awaitable<IoResult> read(asio::mutable_buffer buf);
  asio::awaitable<IoResult> write(asio::const_buffer buf);

  // What the socket holds now, without waiting: at most the bucket's capacity, charged as
  // by read(). asio::error::would_block when the socket has nothing or a debt is still
  // owed; then wait_readable() and try again.
  IoResult read_now(asio::mutable_buffer buf);
  // Waits out a debt that is owed, else until the socket has data, its end or an error
  // (which read_now then reports). Completes with asio::error::eof once the signal is
  // closed; another error (a cancellation) leaves a debt wait standing.
  asio::awaitable<std::error_code> wait_readable();
  // As much of `buf` as the socket takes now (would_block: none); never paced.
  IoResult write_now(asio::const_buffer buf);
  // Waits until the socket takes bytes again (or has failed). closed_error() once the
  // signal is closed.
  asio::awaitable<std::error_code> wait_writable();

 private:
  struct Io {
    Io(asio::ip::tcp::socket s);
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;  // the debt wait
  };

  std::shared_ptr<Io> io_;
  std::shared_ptr<ClosedSignal> signal_;  // outlives closed_wait_ (declared before it)
  ClosedSignal::Subscription closed_wait_;
  core::TokenBucket bucket_;
  NowFn now_;
  std::optional<core::Instant> throttle_until_;
};

}  // namespace kestro::server

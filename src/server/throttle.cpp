// The close signal and the paced read: the close reaches a waiting read by
// cancelling the socket's and the timer's pending operations on the stream's executor.
#include "server/throttle.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <string>

namespace kestro::server {

namespace {

using asio::experimental::as_tuple;
constexpr auto kTuple = as_tuple(asio::use_awaitable);

class ClosedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestro.stream"; }
  std::string message(int) const override { return "closed"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::connection_aborted;
  }
};

}  // namespace

std::error_code closed_error() {
  static const ClosedCategory category;
  return {static_cast<int>(std::errc::connection_aborted), category};
}

// ---- ClosedSignal ----

void ClosedSignal::close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Under the lock: a Subscription being destroyed waits for its callback to finish.
  for (auto& [id, fn] : subscribers_) fn();
  subscribers_.clear();
}

ClosedSignal::Subscription ClosedSignal::subscribe(std::function<void()> on_close) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  if (!closed_.load(std::memory_order_acquire)) subscribers_.emplace_back(id, std::move(on_close));
  return Subscription(this, id);
}

ClosedSignal::Subscription& ClosedSignal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    signal_ = std::exchange(o.signal_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void ClosedSignal::Subscription::reset() {
  if (!signal_) return;
  std::lock_guard lock(signal_->mu_);
  std::erase_if(signal_->subscribers_, [this](const auto& s) { return s.first == id_; });
  signal_ = nullptr;
}

asio::awaitable<void> ClosedSignal::wait() {
  using Wake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  // Register before testing, so a close between the test and the wait is not missed.
  auto sub = subscribe([wake] { wake->try_send(std::error_code{}, true); });
  if (closed()) co_return;
  co_await wake->async_receive(kTuple);
}

// ---- ThrottledStream ----

std::size_t throttled_read_size(double capacity, std::size_t room) {
  std::uint64_t size;
  if (!(capacity > 0)) {  // also NaN
    size = 0;
  } else if (capacity >= 18446744073709551616.0) {  // 2^64
    size = std::numeric_limits<std::uint64_t>::max();
  } else {
    size = static_cast<std::uint64_t>(capacity);
  }
  size = std::max<std::uint64_t>(size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
}

ThrottledStream::Io::Io(asio::ip::tcp::socket s)
    : socket(std::move(s)), timer(socket.get_executor()) {}

ThrottledStream::ThrottledStream(asio::ip::tcp::socket inner, std::shared_ptr<ClosedSignal> signal,
                                 double rate, double capacity, NowFn now)
    : io_(std::make_shared<Io>(std::move(inner))),
      signal_(std::move(signal)),
      bucket_(rate, capacity, now ? now() : std::chrono::steady_clock::now()),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })) {
  // read_now and write_now must never block the loop.
  std::error_code ignored;
  io_->socket.non_blocking(true, ignored);
  // The close wakes whatever this stream is waiting for: the cancelled operation sees the
  // flag and reports the close. The callback may run on another thread, so it only posts.
  closed_wait_ =
      signal_->subscribe([weak = std::weak_ptr<Io>(io_), ex = io_->socket.get_executor()] {
        asio::post(ex, [weak] {
          if (auto io = weak.lock()) {
            std::error_code ignored;
            io->socket.cancel(ignored);
            io->timer.cancel();
          }
        });
      });
}

ThrottledStream::~ThrottledStream() = default;
ThrottledStream::ThrottledStream(ThrottledStream&&) noexcept = default;

void ThrottledStream::shutdown_send(std::error_code& ec) {
  io_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

ThrottledStream::IoResult ThrottledStream::read_now(asio::mutable_buffer buf) {
  if (signal_->closed()) return {asio::error::eof, 0};
  if (throttle_until_) {
    if (now_() < *throttle_until_) return {asio::error::would_block, 0};
    throttle_until_.reset();
  }
  std::error_code ec;
  if (bucket_.rate() == 0) {  // no limit
    const std::size_t n = io_->socket.read_some(buf, ec);
    return {ec, ec ? 0 : n};
  }
  const std::size_t size = throttled_read_size(bucket_.capacity(), buf.size());
  const std::size_t n = io_->socket.read_some(asio::buffer(buf, size), ec);
  if (ec == asio::error::eof) {
    bucket_.take_or_wait(0, now_());  // the client's end-of-file refills and charges nothing
    return {ec, 0};
  }
  if (ec) return {ec, 0};
  if (bucket_.take_or_wait(static_cast<double>(n), now_())) throttle_until_ = bucket_.last_refill();
  return {{}, n};
}

asio::awaitable<std::error_code> ThrottledStream::wait_readable() {
  const std::error_code eof = asio::error::eof;
  if (signal_->closed()) co_return eof;
  if (throttle_until_) {
    auto left = *throttle_until_ - now_();
    if (left > core::Duration::zero()) {
      io_->timer.expires_after(left);
      auto [ec] = co_await io_->timer.async_wait(kTuple);
      if (signal_->closed()) co_return eof;
      if (ec) co_return ec;  // cancelled by the caller: the wait still stands
    }
    // Paid by waiting on the real timer, whatever the clock says.
    throttle_until_.reset();
    co_return std::error_code{};
  }
  auto [ec] = co_await io_->socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  if (signal_->closed()) co_return eof;
  co_return ec;
}

asio::awaitable<ThrottledStream::IoResult> ThrottledStream::read(asio::mutable_buffer buf) {
  for (;;) {
    IoResult r = read_now(buf);
    if (r.ec != asio::error::would_block) co_return r;
    if (auto ec = co_await wait_readable()) co_return IoResult{ec, 0};
  }
}

ThrottledStream::IoResult ThrottledStream::write_now(asio::const_buffer buf) {
  if (signal_->closed()) return {closed_error(), 0};
  std::error_code ec;
  const std::size_t n = io_->socket.write_some(buf, ec);
  return {ec, ec ? 0 : n};
}

asio::awaitable<std::error_code> ThrottledStream::wait_writable() {
  if (signal_->closed()) co_return closed_error();
  auto [ec] = co_await io_->socket.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
  if (signal_->closed()) co_return closed_error();
  co_return ec;
}

asio::awaitable<ThrottledStream::IoResult> ThrottledStream::write(asio::const_buffer buf) {
  if (signal_->closed()) co_return IoResult{closed_error(), 0};
  auto [ec, n] = co_await io_->socket.async_write_some(buf, kTuple);
  if (ec && signal_->closed()) co_return IoResult{closed_error(), n};
  co_return IoResult{ec, n};
}

}  // namespace kestro::server

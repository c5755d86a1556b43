// The health endpoint's accept loop and its cap, the request reader, the per-connection
// task and the fixed answers.
#include "app/health.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cassert>
#include <optional>
#include <tuple>

#include "app/flags.h"
#include "app/listen.h"
#include "core/log.h"
#include "server/accept.h"

namespace kestro::app {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string http_response(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// One of the kHealthConnectionLimit places; given back when its connection task ends.
class ConnectionSlot {
 public:
  using Count = std::atomic<std::size_t>;

  // A place, or nothing when all are taken.
  static std::optional<ConnectionSlot> take(const std::shared_ptr<Count>& active) {
    if (active->fetch_add(1) >= kHealthConnectionLimit) {
      active->fetch_sub(1);
      return std::nullopt;
    }
    return ConnectionSlot(active);
  }

  ConnectionSlot(ConnectionSlot&&) noexcept = default;  // the moved-from one gives nothing back
  ~ConnectionSlot() {
    if (active_) active_->fetch_sub(1);
  }

 private:
  explicit ConnectionSlot(std::shared_ptr<Count> active) : active_(std::move(active)) {}
  std::shared_ptr<Count> active_;
};

// A connection task holding its place until it ends.
asio::awaitable<void> counted_connection(tcp::socket stream, std::shared_ptr<chat::Hub> hub,
                                         [[maybe_unused]] ConnectionSlot slot) {
  co_await health_connection(std::move(stream), std::move(hub));
}

}  // namespace

bool is_health_request(std::string_view received) {
  return received.starts_with("GET /healthz ") || received.starts_with("GET /healthz?");
}

std::string health_ok_response(const chat::HealthCounts& c) {
  // Keys in sorted order, compact, one LF at the end.
  std::string body = "{\"online\":" + std::to_string(c.online) +
                     ",\"private_rooms\":" + std::to_string(c.private_rooms) +
                     ",\"rooms\":" + std::to_string(c.rooms) +
                     ",\"status\":\"ok\",\"uptime_seconds\":" + std::to_string(c.uptime_seconds) +
                     ",\"version\":\"" + std::string(kVersion) + "\"}\n";
  return http_response("200 OK", body);
}

std::string health_not_found_response() {
  return http_response("404 Not Found", "404 page not found\n");
}

bool HealthRequest::advance(std::size_t n) {
  assert(n <= buf_.size() - len_);
  if (n == 0) return true;  // end of input
  // The blank line may straddle the previous read: look back three bytes, not further.
  const std::size_t from = len_ < 3 ? 0 : len_ - 3;
  len_ += n;
  return len_ == buf_.size() || received().find("\r\n\r\n", from) != std::string_view::npos;
}

std::string health_answer(std::string_view received, const chat::Hub& hub) {
  // Only the first 13 bytes decide; invalid UTF-8 further on cannot change that.
  return is_health_request(received) ? health_ok_response(hub.health_counts())
                                     : health_not_found_response();
}

asio::awaitable<void> read_health_request(tcp::socket& stream, HealthRequest& req) {
  for (;;) {
    const std::span<char> space = req.space();
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(space.data(), space.size()), kNoThrow);
    if (ec) co_return;  // end of input or a read error: answered from what arrived
    if (req.advance(n)) co_return;
  }
}

asio::awaitable<void> health_connection(tcp::socket stream, std::shared_ptr<chat::Hub> hub,
                                        std::chrono::steady_clock::duration read_limit) {
  auto req = std::make_unique<HealthRequest>();  // the one 4096-byte buffer of this connection
  asio::steady_timer deadline(co_await asio::this_coro::executor, read_limit);
  auto first = co_await (read_health_request(stream, *req) || deadline.async_wait(kNoThrow));
  if (first.index() == 1) co_return;  // too slow: closed without an answer

  const std::string answer = health_answer(req->received(), *hub);
  co_await asio::async_write(stream, asio::buffer(answer), kNoThrow);
  std::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  stream.close(ignored);
}

asio::awaitable<void> serve_health(tcp::acceptor listener, std::shared_ptr<chat::Hub> hub,
                                   std::shared_ptr<server::ShutdownSignal> shutdown) {
  // Shared with the connection tasks, which may outlive this loop.
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  // The stop order closes the listener, which ends a pending accept. Racing each accept
  // against the signal with `||` instead cancelled a channel receive per connection, and
  // Asio 1.22's channel cancellation corrupted memory now and then.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  asio::co_spawn(
      acceptor->get_executor(),
      [acceptor, shutdown]() -> asio::awaitable<void> {
        co_await shutdown->wait();
        std::error_code ignored;
        acceptor->close(ignored);
      },
      asio::detached);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    // Stop order first: connections accepted before it finish alone.
    if (shutdown->is_set()) co_return;
    if (ec) {
      // Accept errors are ignored; but out of descriptors, an immediate retry fails again
      // at once and would spin, so pause as the chat listeners do.
      if (server::classify_accept_error(ec) == server::AcceptErrorAction::PauseThenRetry) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(100));
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    auto slot = ConnectionSlot::take(active);
    if (!slot) {
      // Over the cap: accepted only to be closed at once, so it leaves the backlog and
      // never holds a descriptor for the read limit.
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(socket.get_executor(),
                   counted_connection(std::move(socket), hub, std::move(*slot)), asio::detached);
  }
}

asio::awaitable<void> run_health_endpoint(std::string addr, std::shared_ptr<chat::Hub> hub,
                                          std::shared_ptr<server::ShutdownSignal> shutdown,
                                          asio::thread_pool& blocking) {
  BindResult bound = co_await bind_host_port(addr, blocking);
  if (auto* err = std::get_if<std::string>(&bound)) {
    core::log_line(core::LogLevel::Error, "health endpoint failed", {{"err", *err}});
    co_return;
  }
  core::log_line(core::LogLevel::Info, "health endpoint", {{"addr", addr}});
  co_await serve_health(std::move(std::get<tcp::acceptor>(bound)), std::move(hub),
                        std::move(shutdown));
}

}  // namespace kestro::app

// The health endpoint: a minimal HTTP/1.1 responder answering "GET /healthz" with the hub's
// counts as JSON and anything else with 404. One request per connection, no keep-alive, and
// only a few connections at once.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chat/hub.h"
#include "server/shutdown.h"

namespace kestro::app {

// Requests are read into this many bytes at most; the rest is never looked at.
inline constexpr std::size_t kHealthRequestLimit = 4096;
// The whole request must arrive within this time, or the connection closes unanswered.
inline constexpr std::chrono::seconds kHealthReadLimit{5};
// At most this many connections are served at once; any more are closed as soon as they
// are accepted, unread and unanswered. Without a cap, a flood of silent health clients
// holds a descriptor each for the whole read limit and starves the chat listeners.
inline constexpr std::size_t kHealthConnectionLimit = 8;

// One connection's request as it arrives, and when to stop reading it; no socket here, so
// the reader's decisions can be driven (and fuzzed) without one.
class HealthRequest {
 public:
  // Where the next read goes: the unfilled part of the buffer, empty once it is full.
  std::span<char> space() { return std::span<char>(buf_).subspan(len_); }
  // Counts `n` bytes just placed at the start of space(); n == 0 means end of input.
  // True when reading is over: end of input, a full buffer, or CR LF CR LF received.
  bool advance(std::size_t n);
  std::string_view received() const { return {buf_.data(), len_}; }

 private:
  std::array<char, kHealthRequestLimit> buf_{};
  std::size_t len_ = 0;
};

// True when the request starts with "GET /healthz " or "GET /healthz?".
bool is_health_request(std::string_view received);

// The complete HTTP responses, head and body.
std::string health_ok_response(const chat::HealthCounts& counts);
std::string health_not_found_response();

// The answer to what was received: the counts (asked of `hub` only then) or 404.
std::string health_answer(std::string_view received, const chat::Hub& hub);

// Reads into `req` until it says stop or a read fails; never fails.
asio::awaitable<void> read_health_request(asio::ip::tcp::socket& stream, HealthRequest& req);

// Answers one connection: request within the read limit, response, half-close, close.
// A request that takes longer is closed unanswered.
asio::awaitable<void> health_connection(
    asio::ip::tcp::socket stream, std::shared_ptr<chat::Hub> hub,
    std::chrono::steady_clock::duration read_limit = kHealthReadLimit);

// Accepts from `listener` until the shutdown signal, serving each connection as a task of
// its own, at most kHealthConnectionLimit at once. Accept errors are not fatal.
asio::awaitable<void> serve_health(asio::ip::tcp::acceptor listener, std::shared_ptr<chat::Hub> hub,
                                   std::shared_ptr<server::ShutdownSignal> shutdown);

// Binds `addr` (a host-and-port text; names resolve on `blocking`), logs, and serves until
// the shutdown signal. A bind failure is logged and ends only this task.
asio::awaitable<void> run_health_endpoint(std::string addr, std::shared_ptr<chat::Hub> hub,
                                          std::shared_ptr<server::ShutdownSignal> shutdown,
                                          asio::thread_pool& blocking);

}  // namespace kestro::app

// The health endpoint: a minimal HTTP/1.1 responder answering "GET /healthz" with the hub's
// counts as JSON and anything else with 404. One request per connection, no keep-alive.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "chat/hub.h"
#include "server/shutdown.h"

namespace kestro::app {

// Requests are read into this many bytes at most; the rest is never looked at.
inline constexpr std::size_t kHealthRequestLimit = 4096;
// The whole request must arrive within this time, or the connection closes unanswered.
inline constexpr std::chrono::seconds kHealthReadLimit{5};

struct HealthRequest {
  std::array<char, kHealthRequestLimit> buf{};
  std::size_t len = 0;
  std::string_view received() const { return {buf.data(), len}; }
};

// True when the request starts with "GET /healthz " or "GET /healthz?".
bool is_health_request(std::string_view received);

// The complete HTTP responses, head and body.
std::string health_ok_response(const chat::HealthCounts& counts);
std::string health_not_found_response();

// Reads until end of input, a read error, a full buffer or CR LF CR LF; never fails.
asio::awaitable<void> read_health_request(asio::ip::tcp::socket& stream, HealthRequest& req);

// Answers one connection: request within the read limit, response, half-close, close.
// A request that takes longer is closed unanswered.
asio::awaitable<void> health_connection(
    asio::ip::tcp::socket stream, std::shared_ptr<chat::Hub> hub,
    std::chrono::steady_clock::duration read_limit = kHealthReadLimit);

// Binds `addr` (a host-and-port text; names resolve on `blocking`), logs, and serves until
// the shutdown signal. A bind failure is logged and ends only this task.
asio::awaitable<void> run_health_endpoint(std::string addr, std::shared_ptr<chat::Hub> hub,
                                          std::shared_ptr<server::ShutdownSignal> shutdown,
                                          asio::thread_pool& blocking);

}  // namespace kestro::app

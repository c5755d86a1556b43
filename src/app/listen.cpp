// Binding listeners: address-text forms, name resolution off the event loops, bind and listen.
#include "app/listen.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestro::app {
namespace {

using asio::ip::tcp;

// Large enough that bursts of new connections are not refused by the kernel.
constexpr int kListenBacklog = 1024;

std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

BindResult bind_endpoint(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind while old connections sit in TIME_WAIT; Linux still
  // refuses a second listener on the same port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return ec.message();
  return acceptor;
}

// The resolver's addresses for host and port, or its error text.
using Resolved = std::variant<std::vector<tcp::endpoint>, std::string>;

Resolved resolve_blocking(const std::string& host, const std::string& port) {
  asio::io_context ctx;  // the synchronous resolve only needs a context to belong to
  tcp::resolver resolver(ctx);
  std::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return ec.message();
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// A plain coroutine function rather than a capturing lambda: GCC 12 destroys a lambda's
// captures twice when co_spawn owns it.
asio::awaitable<Resolved> resolve_task(std::string host, std::string port) {
  co_return resolve_blocking(host, port);
}

}  // namespace

asio::awaitable<BindResult> bind_host_port(std::string_view addr, asio::thread_pool& blocking) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) co_return std::string("invalid socket address");
  const std::string host(addr.substr(0, colon));
  const std::string_view port_text = addr.substr(colon + 1);

  // Literal forms first: no resolver involved.
  if (auto port = parse_port(port_text, false)) {
    std::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      auto a6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
      if (!ec) co_return bind_endpoint(ex, tcp::endpoint(a6, *port));
    } else {
      auto a4 = asio::ip::make_address_v4(host, ec);
      if (!ec) co_return bind_endpoint(ex, tcp::endpoint(a4, *port));
    }
  }

  const auto port = parse_port(port_text, true);
  if (!port) co_return std::string("invalid port value");
  // getaddrinfo blocks: run it on the blocking pool, resume here afterwards.
  Resolved resolved = co_await asio::co_spawn(blocking, resolve_task(host, std::to_string(*port)),
                                              asio::use_awaitable);
  if (auto* err = std::get_if<std::string>(&resolved)) co_return *err;
  const auto& endpoints = std::get<std::vector<tcp::endpoint>>(resolved);
  if (endpoints.empty()) co_return std::string("could not resolve to any address");
  BindResult last = std::string("could not resolve to any address");
  for (const auto& ep : endpoints) {
    last = bind_endpoint(ex, ep);
    if (std::holds_alternative<tcp::acceptor>(last)) break;
  }
  co_return last;
}

asio::awaitable<BindResult> bind_listener(std::string_view addr, asio::thread_pool& blocking) {
  if (addr.size() > 1 && addr.front() == ':') {
    auto port = parse_port(addr.substr(1), true);
    if (!port) co_return std::string("bad port");
    auto ex = co_await asio::this_coro::executor;
    BindResult v6 = bind_endpoint(ex, tcp::endpoint(asio::ip::address_v6::any(), *port));
    if (std::holds_alternative<tcp::acceptor>(v6)) co_return v6;
    co_return bind_endpoint(ex, tcp::endpoint(asio::ip::address_v4::any(), *port));
  }
  co_return co_await bind_host_port(addr, blocking);
}

}  // namespace kestro::app

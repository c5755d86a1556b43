// Listen-address texts and the binding of TCP listeners: the port-only form ":port" of the
// chat listeners and the host-and-port form shared with the health endpoint.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::app {

// A listening acceptor on the caller's executor, or the display text of the error.
using BindResult = std::variant<asio::ip::tcp::acceptor, std::string>;

// ":port" (longer than one character): "::" on that port, else "0.0.0.0"; "bad port" when
// the port is not 0..65535 in decimal (an optional "+" first). Anything else is a
// host-and-port text (bind_host_port).
asio::awaitable<BindResult> bind_listener(std::string_view addr, asio::thread_pool& blocking);

// "a.b.c.d:port" and "[v6]:port" are bound directly; otherwise the host is resolved on the
// blocking pool and its addresses are tried in the resolver's order (the last error wins).
asio::awaitable<BindResult> bind_host_port(std::string_view addr, asio::thread_pool& blocking);

}  // namespace kestro::app

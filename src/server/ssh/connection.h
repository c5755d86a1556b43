// One admitted TCP connection from TCP_NODELAY to the end of its SSH session: the
// identification and channel time limits, the libssh session on its own strand, and the
// byte pumps between the TCP stream and libssh. Admission (ConnGuard) stays with the
// caller in accept.cpp, which releases it when run_ssh_connection returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace kestro::server {
struct ServerState;
}

namespace kestro::server::ssh {

// The connection's byte stream as the bridge uses it: the throttled TCP stream in the
// server, anything else in tests. Used from the connection's strand only.
class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // At most buf.size() bytes; {error, 0} on failure, {eof, 0} at end of stream.
  virtual asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<std::pair<asio::error_code, std::size_t>> write_some(
      asio::const_buffer buf) = 0;
  // Sends FIN after what was written; errors ignored.
  virtual void shutdown_send() = 0;
  // Ends the stream; a pending read or write completes with an error. Idempotent.
  virtual void close() = 0;
};

// Runs the SSH session of one admitted connection and returns when it has ended, for
// whatever reason; nothing is thrown and nothing is logged. On the way:
// - phase A: the client's identification line must arrive within 30 s;
// - phase B: a session channel must be opened within the following 30 s;
// either limit ends the connection without a disconnect message. The first session
// channel starts the session task; every later one is refused.
// The socket gets TCP_NODELAY and is read through the throttle configured in `state`.
asio::awaitable<void> run_ssh_connection(asio::ip::tcp::socket socket, std::string address_key,
                                         std::shared_ptr<ServerState> state);

// The same over a ready-made stream (tests, or a caller that built its own).
asio::awaitable<void> run_ssh_connection(std::unique_ptr<ConnectionStream> stream,
                                         std::string address_key,
                                         std::shared_ptr<ServerState> state);

}  // namespace kestro::server::ssh

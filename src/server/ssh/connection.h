// The SSH session of one admitted connection: libssh on the connection's loop and the
// byte pumps between the connection's stream and libssh. Admission, the read limit and
// the two connection time limits are the connection task's (accept.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "server/accept.h"
#include "server/ssh/session_start.h"

namespace kestro::server::ssh {

// The connection's byte stream as the bridge uses it: the ThrottledStream in the server,
// anything else in tests. Readiness is waited for without a buffer; the bytes then move
// without waiting. Used from the connection's loop only.
class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // At most buf.size() bytes that are there now: {would_block, 0} when none (wait and try
  // again), {eof, 0} at end of stream, {error, 0} on failure.
  virtual std::pair<asio::error_code, std::size_t> read_now(asio::mutable_buffer buf) = 0;
  // Until read_now may have something; an error ends the reading side.
  virtual asio::awaitable<asio::error_code> wait_readable() = 0;
  // As much of buf as the stream takes now: {would_block, 0} when none, {error, 0} on
  // failure.
  virtual std::pair<asio::error_code, std::size_t> write_now(asio::const_buffer buf) = 0;
  // Until write_now may take bytes again; an error ends the writing side.
  virtual asio::awaitable<asio::error_code> wait_writable() = 0;
  // Sends FIN after what was written; errors ignored.
  virtual void shutdown_send() = 0;
  // Ends the stream; a pending wait completes with an error. Idempotent.
  virtual void close() = 0;
};

// The libssh bridge, the connection task's default SshRunner (accept.h): runs the SSH session of
// one admitted connection on the stream's executor (the connection's loop, where the
// session task runs too) and returns when it has ended; nothing is thrown and nothing is logged. It
// calls `identified` once the client's identification line has arrived, and the SSH handler sets
// `session_started` when it accepts the first session channel, which starts the session task; every
// later session channel is refused. The time limits themselves are the connection task's: once it
// closes the stream's signal, reads end, and so does the session.
asio::awaitable<void> run_ssh_connection(SshStart start);

// The same over any stream and with any session task, for tests; `executor` must run on
// one thread (a loop) and is where every part of the connection runs.
asio::awaitable<void> run_ssh_connection(asio::any_io_executor executor,
                                         std::unique_ptr<ConnectionStream> stream,
                                         std::string address_key,
                                         std::shared_ptr<ServerState> state,
                                         std::shared_ptr<std::atomic<bool>> session_started,
                                         std::function<void()> identified,
                                         SessionStarter start_session = start_session_task);

// Wraps the connection task's throttled stream for the overload above.
std::unique_ptr<ConnectionStream> make_connection_stream(ThrottledStream stream);

}  // namespace kestro::server::ssh

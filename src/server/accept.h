// Accepting TCP connections: one accept loop per listener (address key, TCP admission,
// the choice of the connection's event loop) and the per-connection task that runs the SSH
// session over a ThrottledStream under the two connection limits. The SSH protocol itself
// is ssh/'s, which is handed each connection as an ssh::SshStart (ssh/start.h); keys and
// counts are ServerState's.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "server/address_key.h"
#include "server/admission.h"
#include "server/event_loops.h"
#include "server/listener.h"
#include "server/shutdown.h"
#include "server/ssh/start.h"

namespace kestro::server {

struct ServerState;

// Runs one connection's SSH session to its end. An exception it lets escape is a bug: it is
// logged once (ssh::kConnectionFailed) and ends the connection.
// Runs on the connection's loop (the stream's executor), as must everything it starts. It
// should end promptly once it sees the stream's end-of-file or the "closed" write error,
// and on cancellation. The SshStart's start_session runs start_session_task (session.h)
// on the connection's ServerState.
using SshRunner = std::function<asio::awaitable<void>(ssh::SshStart)>;

struct ConnectionOptions {
  SshRunner run_ssh;  // empty: the libssh bridge (ssh::run_ssh_connection)
  std::chrono::nanoseconds identify_limit = std::chrono::seconds(30);  // phase A
  std::chrono::nanoseconds channel_limit = std::chrono::seconds(30);   // phase B
};

// What the accept loop does after a failed accept.
enum class AcceptErrorAction {
  PauseThenRetry,  // out of file descriptors: retry after 100 ms
  Retry,           // the peer's problem (aborted, network error pending on it): retry at once
  Fatal,           // stop the server with "accept: {}"
};
AcceptErrorAction classify_accept_error(const std::error_code& ec);

// Accepts forever on the listener's loop: each connection is accepted onto the next of
// `loops` (its socket belongs to that loop from the start), keyed and admitted, and
// run_connection starts there as a detached task; a refused connection is closed without a
// byte and without a log line. Running out of descriptors pauses it for 100 ms each time
// and is logged through the state's out_of_descriptors. Returns only after a fatal accept
// error, whose text "accept: {}" it has sent on `fatal` (waiting while the queue is full;
// dropped when the queue is closed). Does not watch the shutdown signal.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, ListenerKind kind,
                                  std::shared_ptr<ServerState> state,
                                  std::shared_ptr<FatalErrorQueue> fatal,
                                  std::shared_ptr<Loops> loops, ConnectionOptions options = {});
asio::awaitable<void> accept_loop(BoundListener listener, std::shared_ptr<ServerState> state,
                                  std::shared_ptr<FatalErrorQueue> fatal,
                                  std::shared_ptr<Loops> loops, ConnectionOptions options = {});

// One admitted connection, until its SSH session ends; then the admission is given back.
// Runs on the socket's executor, the connection's loop, as does the SSH task it starts
// (one thread: no locks between the two). Phase A: the identification
// exchange must be done within `identify_limit`, else the connection is dropped. Phase B:
// unless a session channel is open `channel_limit` after that, the connection's
// ClosedSignal is closed and the session ends by itself. Nothing is logged, except an
// exception escaping the SSH runner or this task (one ERROR line; the admission is given
// back all the same).
asio::awaitable<void> run_connection(asio::ip::tcp::socket stream, AddressKey key, ConnGuard guard,
                                     std::shared_ptr<ServerState> state,
                                     ConnectionOptions options = {});

}  // namespace kestro::server

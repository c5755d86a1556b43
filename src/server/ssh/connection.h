// The SSH session of one admitted connection: libssh on the connection's loop and the
// byte pumps between the connection's stream and libssh. Admission, the read limit and
// the two connection time limits are the connection task's (accept.h).
#pragma once

#include <asio/awaitable.hpp>

#include "server/ssh/start.h"

namespace kestro::server::ssh {

// The libssh bridge, the connection task's default SshRunner (accept.h): runs the SSH session of
// one admitted connection on the stream's executor (the connection's loop, where the
// session task runs too) and returns when it has ended; nothing is thrown and nothing is logged. It
// calls `identified` once the client's identification line has arrived, and the SSH handler sets
// `session_started` when it accepts the first session channel, which starts the session task; every
// later session channel is refused. The time limits themselves are the connection task's: once it
// closes the stream's signal, reads end, and so does the session.
asio::awaitable<void> run_ssh_connection(SshStart start);

}  // namespace kestro::server::ssh

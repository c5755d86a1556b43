// libssh objects of one connection: owning pointers, and the session set up from the
// shared SshConfig on one end of the connection's socketpair. Only src/server/ssh/ sees this.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>

#include "server/ssh/config.h"

namespace kestro::server::ssh {

struct SessionDeleter {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct EventDeleter {
  void operator()(ssh_event e) const noexcept { ssh_event_free(e); }
};
struct BindDeleter {
  void operator()(ssh_bind b) const noexcept { ssh_bind_free(b); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;
using BindPtr = std::unique_ptr<ssh_bind_struct, BindDeleter>;

// A server session on `fd` (taken over, also on failure) with every option of `config`
// applied and the session non-blocking. Null on failure.
SessionPtr accept_session(const SshConfig& config, int fd);

// ssh_bind_accept_fd for `fd`, which is taken over. On success the session returned holds
// the socket (through a duplicate of `fd`); on failure (null) `session` is freed and no
// descriptor of the socket is left open. libssh 0.10 fails both before and after it stores
// the descriptor, and after a failed allocation of its socket object no call can tell
// which without a null dereference. So libssh gets a duplicate, and what libssh did not
// close is closed here, exactly once. `accept` is the libssh call; tests substitute it.
using AcceptCall = int (*)(ssh_bind, ssh_session, socket_t);
SessionPtr accept_fd(ssh_bind bind, SessionPtr session, int fd,
                     AcceptCall accept = &ssh_bind_accept_fd);

}  // namespace kestro::server::ssh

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

// ssh_bind_accept_fd on `fd`, which is taken over: the session returned owns the
// descriptor; on failure (null) `session` is freed and nothing of `fd` is left open. libssh
// 0.10 fails both before and after it stores the descriptor, and after one failed
// allocation (its socket object) no call can tell which without a null dereference; so it
// is handed a duplicate, and what remains is closed here exactly once.
// `accept` is the libssh call (tests substitute its outcome).
using AcceptCall = int (*)(ssh_bind, ssh_session, socket_t);
SessionPtr accept_fd(ssh_bind bind, SessionPtr session, int fd,
                     AcceptCall accept = &ssh_bind_accept_fd);

}  // namespace kestro::server::ssh

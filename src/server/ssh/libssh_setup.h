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

// ssh_bind_accept_fd, leaving exactly one owner of `fd`. On success, and on a failure
// after libssh stored it (libssh 0.10 has failure points on both sides of that), `session`
// owns it and ssh_free closes it; after an earlier failure it is closed here. Closing it
// here too would close the number twice, and with one loop per CPU another connection
// may have been given that number in between.
bool accept_fd(ssh_bind bind, ssh_session session, int fd);

}  // namespace kestro::server::ssh

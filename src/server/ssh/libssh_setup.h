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
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;

// A server session on `fd` (taken over by libssh, also on failure) with every option of
// `config` applied and the session non-blocking. Null on failure.
SessionPtr accept_session(const SshConfig& config, int fd);

}  // namespace kestro::server::ssh

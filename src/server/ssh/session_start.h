// Starting the session task (server/session.h) for a connection's first session channel.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "server/ssh/channel.h"

namespace kestro::server {
struct ServerState;
}

namespace kestro::server::ssh {

// What the session task receives, all moved in.
struct SessionStart {
  std::string address_key;
  std::string user;  // exactly as the client sent it
  std::shared_ptr<ServerState> state;
  bool is_admin = false;
  std::shared_ptr<SessionChannel> channel;
};

// Starts the task on `executor` (the connection's loop) and returns at once. The
// task owns everything in `start`; nothing it throws reaches the caller.
void start_session_task(const asio::any_io_executor& executor, SessionStart start);

// How a connection starts its session task: start_session_task, or a stand-in in tests.
using SessionStarter = std::function<void(const asio::any_io_executor&, SessionStart)>;

}  // namespace kestro::server::ssh

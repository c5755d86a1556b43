// The session task's start: spawns the chat session task for the channel.
#include <asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "core/log.h"
#include "server/session.h"
#include "server/ssh/start.h"

namespace kestro::server {

void start_session_task(const asio::any_io_executor& executor, std::shared_ptr<ServerState> state,
                        ssh::SessionStart start) {
  // The session task reports nothing upwards. What it throws is a bug that ends it alone:
  // it has left the hub, and dropping its channel closes it.
  asio::co_spawn(executor,
                 run_session(std::move(start.address_key), std::move(start.user), std::move(state),
                             start.is_admin, std::move(start.channel)),
                 [](std::exception_ptr e) { core::log_task_failure("session task failed", e); });
}

}  // namespace kestro::server

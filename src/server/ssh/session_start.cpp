// The session task's start, with a placeholder session until the chat session task lands.
#include "server/ssh/session_start.h"

#include <asio/co_spawn.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace kestro::server::ssh {

namespace {

// Reads requests until a shell, exec or subsystem; a shell gets one line and exit status
// 0, a command exit status 1. Enough for a client to log in and see the channel work.
asio::awaitable<void> placeholder_session(SessionStart start) {
  auto& channel = *start.channel;
  for (;;) {
    auto message = co_await channel.next_message();
    if (!message) co_return;
    if (std::holds_alternative<ShellRequest>(*message)) {
      co_await channel.write("KESTRO\r\n");
      channel.send_exit_status(0);
      break;
    }
    if (std::holds_alternative<ExecRequest>(*message) ||
        std::holds_alternative<SubsystemRequest>(*message)) {
      co_await channel.write("KESTRO offers no commands\n");
      channel.send_exit_status(1);
      break;
    }
  }
  channel.send_eof();
  channel.close();
}

}  // namespace

void start_session_task(const asio::any_io_executor& executor, SessionStart start) {
  // The session task reports nothing upwards; whatever it throws ends it alone.
  asio::co_spawn(executor, placeholder_session(std::move(start)), [](std::exception_ptr) {});
}

}  // namespace kestro::server::ssh

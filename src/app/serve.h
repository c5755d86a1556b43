// serve, the server's main task: set-up, interrupt watcher, health endpoint, listeners,
// accept loops and background tasks, then the wait for a fatal error or the stop order,
// and the orderly shutdown. Also the hub's maintenance task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "chat/hub.h"
#include "server/config.h"
#include "server/event_loops.h"
#include "server/shutdown.h"
#include "server/state.h"

namespace kestro::app {

// The farewell every session gets on an orderly stop.
inline constexpr std::string_view kRestartText =
    "Server is restarting — please reconnect in a moment.";

// How long the orderly stop waits for open connections to go, and how often it looks.
inline constexpr std::chrono::seconds kDrainLimit{5};
inline constexpr std::chrono::milliseconds kDrainPoll{50};

// Runs to the end of the server; returns the exit status: 0 after an orderly stop, 1 on
// a descriptor limit without room for one connection, a set-up, bind or fatal accept
// error, or a failed last ban save. Runs on loop 0 of `loops`, together with every
// process-wide task it starts; accepted connections are spread over all of `loops`.
// Blocking work (name resolution) goes to `blocking`.
asio::awaitable<int> serve(server::ServerConfig config, std::string health_addr, std::string addr,
                           std::shared_ptr<chat::Hub> hub, asio::thread_pool& blocking,
                           std::shared_ptr<server::Loops> loops);

// Waits for SIGINT, SIGTERM or SIGHUP (or fails to set that wait up), then sets the
// signal. SIGHUP stays ignored when the process started with it ignored (nohup). Later
// signals are swallowed so that they cannot cut the drain short.
asio::awaitable<void> watch_ctrl_c(std::shared_ptr<server::ShutdownSignal> shutdown);

// serve's hold on the ban saver task: the order for its last save, and the task's end
// with whether that last save stored every ban. Shared with the task's completion.
struct BanSaverHandle {
  std::shared_ptr<server::ShutdownSignal> last_save = std::make_shared<server::ShutdownSignal>();
  std::shared_ptr<server::ShutdownSignal> ended = std::make_shared<server::ShutdownSignal>();
  bool saved = false;  // written before `ended` is set
};

// The saver task's completion: records its result and sets `ended`. A task that ended by
// an exception is logged (ERROR "ban saver failed") and counts as a failed last save.
void ban_saver_ended(BanSaverHandle& saver, std::exception_ptr e, bool saved);

// The orderly stop after the stop order: Hub::shutdown with kRestartText, then the saver's
// last save ordered (only now, so no ban the hub accepted is missing from it), the drain
// (no open connection left, or kDrainLimit), the wait for the saver's end (none without a
// ban file), and INFO "stopped". Returns the exit status: 0, or 1 when the last save failed.
asio::awaitable<int> stop_in_order(std::shared_ptr<chat::Hub> hub,
                                   std::shared_ptr<const server::ServerState> state,
                                   std::shared_ptr<BanSaverHandle> saver);

// Summaries every 30 s and the sweep every 60 s, both once right at start. Never returns.
asio::awaitable<void> hub_maintenance(std::shared_ptr<chat::Hub> hub);

}  // namespace kestro::app

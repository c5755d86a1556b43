// The bot-mode session loop: greets with a "hello" record, then waits on the delivery
// queue, the farewell cell, the pacer's and the closing deadline and the input queue, hands
// what arrives to the record code (agent.h) and writes each pass's records in one write.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "chat/delivery.h"
#include "chat/hub.h"
#include "ui/session_io.h"

namespace kestro::ui {

// How long the loop lets late deliveries arrive before its final drain after the input
// ended.
inline constexpr std::chrono::milliseconds kAgentFinalDrainDelay{50};

// Runs bot mode from the hello record until the close signal or the end of the delivery
// queue (a "disconnect" record), a line or command that quits ("bye"), the end of input
// once the queued lines are sent or their time is up, or a failed write; then returns and
// the caller leaves the hub. Time is the hub's clock. Installs its wakers on `handle`, so a
// handle serves one front end only. `io` and `handle` must outlive the returned awaitable
// (the session task awaits it in place).
asio::awaitable<void> run_agent(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle);

}  // namespace kestro::ui

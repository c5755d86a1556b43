// The plain-mode session loop: waits on the delivery queue, the farewell cell and the
// input queue, hands what arrives to PlainView and PlainInput (plain.h) and writes the
// result after each event.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/delivery.h"
#include "chat/hub.h"
#include "ui/session_io.h"

namespace kestro::ui {

// Runs plain mode from the banner until the close signal, the end of the delivery queue,
// a quit (typed command, or Ctrl-C/Ctrl-D in echo mode), the end of input or a failed
// write; then returns and the caller leaves the hub. Installs its wakers on `handle`, so a
// handle serves one front end only. `io` and `handle` must outlive the returned awaitable
// (the session task awaits it in place). line_ending is "\r\n" with a pty, "\n" without;
// width 0 is taken as 80; echo is on when a pty was requested.
asio::awaitable<void> run_plain(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle, std::string line_ending,
                                std::uint64_t width, bool echo);

}  // namespace kestro::ui

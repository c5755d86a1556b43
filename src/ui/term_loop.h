// What the session task includes to run the full-screen interface: run_term and the
// SessionIo it takes. The interface's state and pure half are term.h.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/hub.h"
#include "ui/session_io.h"

namespace kestro::ui {

// The event loop: alternate screen, drawing, then delivery, input, a 5 s status refresh
// and the close signal until the session ends; restores the terminal and returns the
// final text ("再见！Bye!" after a quit, farewell_text after a close signal or the end of
// delivery, "" when input ended or output failed). Installs its wakers on `handle` (one
// front end per handle); `io` and `handle` must outlive the awaitable. Does not leave
// the hub: the caller does.
asio::awaitable<std::string> run_term(std::uint64_t cols, std::uint64_t rows, SessionIo& io,
                                      std::shared_ptr<chat::Hub> hub, chat::SessionHandle& handle);

}  // namespace kestro::ui

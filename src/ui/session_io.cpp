// The hand-filled input queue, the in-memory writer and flush_output.
#include "ui/session_io.h"

#include <asio/error.hpp>
#include <utility>

namespace kestro::ui {

// ---- QueueInput ----

void QueueInput::push(InputEvent ev) {
  // Queues the event before calling the waker, so the loop's next try_next already sees it; with
  // no waker set yet, the event just waits for the first try_next.
  events_.push_back(std::move(ev));
  if (ready_) ready_();
}

void QueueInput::close() {
  // Only latches the flag: events already queued are still returned first, and Closed comes only
  // once the queue is empty.
  closed_ = true;
  if (ready_) ready_();
}

std::optional<InputEvent> QueueInput::try_next() {
  if (!events_.empty()) {
    InputEvent ev = std::move(events_.front());
    events_.pop_front();
    // A Closed pushed by hand also latches closed_, so once the queue runs dry every later call
    // returns Closed again, as InputSource requires.
    if (std::holds_alternative<InputEvent::Closed>(ev.v)) closed_ = true;
    return ev;
  }
  if (closed_) return InputEvent{InputEvent::Closed{}};
  return std::nullopt;
}

void QueueInput::on_ready(std::function<void()> ready) { ready_ = std::move(ready); }

// ---- MemoryWriter ----

asio::awaitable<asio::error_code> MemoryWriter::write_all(std::string_view bytes) {
  // A failing record refuses before touching data or counters, so writes and flushes count only
  // successful calls.
  if (rec_->fail) co_return asio::error::broken_pipe;
  rec_->data.append(bytes);
  ++rec_->writes;
  co_return asio::error_code{};
}

asio::awaitable<asio::error_code> MemoryWriter::flush() {
  if (rec_->fail) co_return asio::error::broken_pipe;
  ++rec_->flushes;
  co_return asio::error_code{};
}

asio::awaitable<asio::error_code> MemoryWriter::shutdown() {
  if (rec_->fail) co_return asio::error::broken_pipe;
  rec_->shut_down = true;
  co_return asio::error_code{};
}

// ---- flush_output ----

asio::awaitable<bool> flush_output(SessionIo& io, std::string_view bytes) {
  // Nothing to show costs no writer call at all, neither write nor flush.
  if (bytes.empty()) co_return true;
  const asio::error_code written = co_await io.output->write_all(bytes);
  // A failed write skips the flush; only success or failure reaches the caller.
  if (written) co_return false;
  const asio::error_code flushed = co_await io.output->flush();
  co_return !flushed;
}

}  // namespace kestro::ui

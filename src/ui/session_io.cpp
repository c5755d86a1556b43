// SessionIo, flush_output, the in-memory writer and the wake signal: the small Asio glue
// every front end shares.
#include "ui/session_io.h"

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>
#include <utility>

namespace kestro::ui {

std::shared_ptr<InputChannel> make_input_channel(const asio::any_io_executor& ex) {
  return std::make_shared<InputChannel>(ex, kInputCapacity);
}

// ---- MemoryWriter ----

asio::awaitable<asio::error_code> MemoryWriter::write_all(std::string_view bytes) {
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

// ---- SessionIo ----

SessionIo::~SessionIo() {
  if (!input) return;
  // Asio 1.22's close() leaves a sender that waits for room waiting forever; cancel()
  // ends that wait with channel_cancelled, close() fails every later send.
  input->cancel();
  input->close();
}

asio::awaitable<bool> flush_output(SessionIo& io, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  const asio::error_code written = co_await io.output->write_all(bytes);
  if (written) co_return false;
  const asio::error_code flushed = co_await io.output->flush();
  co_return !flushed;
}

std::optional<InputEvent> try_receive_input(InputChannel& input) {
  std::optional<InputEvent> got;
  const bool ready = input.try_receive([&](asio::error_code ec, InputEvent ev) {
    if (ec)
      got = InputEvent{InputEvent::Closed{}};
    else
      got = std::move(ev);
  });
  if (!ready && !input.is_open()) return InputEvent{InputEvent::Closed{}};
  return got;
}

// ---- WakeSignal ----

WakeSignal::WakeSignal(const asio::any_io_executor& ex) : ch_(std::make_shared<Channel>(ex, 1)) {}

chat::Waker WakeSignal::waker() const {
  // A failed try_send means a wake is already pending; nothing is lost.
  return [ch = ch_] { (void)ch->try_send(asio::error_code{}, 0); };
}

void WakeSignal::wake() const { (void)ch_->try_send(asio::error_code{}, 0); }

asio::awaitable<std::optional<InputEvent>> WakeSignal::wait_or_input(InputChannel& input) {
  // A parallel group reports every operation's result, also of the one that lost the race
  // but had already received: such an event is returned, not dropped.
  auto [order, wake_ec, wake_value, input_ec, event] =
      co_await asio::experimental::make_parallel_group(
          ch_->async_receive(asio::experimental::deferred),
          input.async_receive(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::ignore = order;
  std::ignore = wake_ec;
  std::ignore = wake_value;
  if (!input_ec) co_return std::move(event);
  if (input_ec == asio::experimental::error::channel_cancelled) co_return std::nullopt;
  co_return InputEvent{InputEvent::Closed{}};  // the queue ended
}

asio::awaitable<void> WakeSignal::wait() {
  std::ignore = co_await ch_->async_receive(asio::use_awaitable);
}

}  // namespace kestro::ui

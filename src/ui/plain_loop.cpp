// The plain-mode loop: wake, handle every ready source starting at a random one, write
// once. Everything it prints is decided in plain.cpp.
#include "ui/plain_loop.h"

#include <asio/this_coro.hpp>
#include <optional>
#include <random>
#include <utility>

#include "core/random.h"
#include "ui/plain.h"
#include "ui/wake.h"

namespace kestro::ui {
namespace {

enum class Outcome : std::uint8_t {
  Nothing,   // the source had nothing ready
  Write,     // handled: write the buffer, then go on
  WriteEnd,  // handled: write the buffer, then end
};

Outcome handle_input(const InputEvent& ev, PlainView& view, PlainInput& input, chat::Hub& hub,
                     chat::SessionHandle& handle) {
  if (const auto* data = std::get_if<InputEvent::Data>(&ev.v)) {
    for (const PlainEvent& pe : input.feed(data->bytes)) {
      // A quit drops whatever was typed after it.
      if (view.apply(pe, handle.rx) == PlainView::Step::End) return Outcome::WriteEnd;
    }
    return Outcome::Write;
  }
  if (const auto* resize = std::get_if<InputEvent::Resize>(&ev.v)) {
    view.resize(resize->cols);
    return Outcome::Write;
  }
  // Closed: a raw line without its line end still counts.
  if (auto line = input.finish()) (void)hub.input(handle.id, *line);
  view.drain_delivery(handle.rx);
  return Outcome::WriteEnd;
}

}  // namespace

asio::awaitable<void> run_plain(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle, std::string line_ending,
                                std::uint64_t width, bool echo) {
  PlainView view(hub, handle.id, std::move(line_ending), width, echo);
  PlainInput input(hub->config().max_len + 64, echo);
  Wake wake(co_await asio::this_coro::executor);
  // Pushes made before this are found by the first look below.
  handle.rx.set_waker(wake.waker());
  handle.control.set_waker(wake.waker());
  io.input->on_ready(wake.notifier());

  view.print_banner();
  const bool started = co_await flush_output(io, view.output());
  if (!started) co_return;
  view.clear_output();

  std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
  for (;;) {
    wake.rearm();
    // Every ready source is handled in one pass, from a random first one, and the pass
    // ends in one write: the same bytes as one pass per event, in far fewer writes.
    Outcome out = Outcome::Nothing;
    const unsigned start = static_cast<unsigned>(pick() % 3);
    for (unsigned k = 0; k < 3 && out != Outcome::WriteEnd; ++k) {
      switch ((start + k) % 3) {
        case 0:  // delivery queue: everything waiting
          for (;;) {
            auto pop = handle.rx.try_pop();
            if (pop.status == chat::DeliveryReceiver::Status::Message) {
              view.show_live(*pop.message, hub->clock().now());
              out = Outcome::Write;
              continue;
            }
            if (pop.status == chat::DeliveryReceiver::Status::Closed) {
              view.print_disconnect(handle.control);
              out = Outcome::WriteEnd;
            }
            break;
          }
          break;
        case 1:  // close signal
          if (handle.control.changed() || handle.control.read().sender_gone) {
            // What the hub queued before the farewell (the restart notice) still shows.
            view.drain_delivery(handle.rx);
            view.print_disconnect(handle.control);
            out = Outcome::WriteEnd;
          }
          break;
        default:  // input: every event waiting
          while (out != Outcome::WriteEnd) {
            std::optional<InputEvent> ev = io.input->try_next();
            if (!ev) break;
            out = handle_input(*ev, view, input, *hub, handle);
          }
          break;
      }
    }
    if (out == Outcome::Nothing) {
      co_await wake.wait();
      continue;
    }
    const bool ok = co_await flush_output(io, view.output());
    if (!ok || out == Outcome::WriteEnd) co_return;
    view.clear_output();
  }
}

}  // namespace kestro::ui

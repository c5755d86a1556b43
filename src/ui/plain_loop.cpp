// The plain-mode loop: wake, look at the three sources from a random one, handle one
// event, write. Everything it prints is decided in plain.cpp.
#include "ui/plain_loop.h"

#include <asio/this_coro.hpp>
#include <optional>
#include <random>
#include <utility>

#include "core/random.h"
#include "ui/plain.h"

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
  WakeSignal wake(co_await asio::this_coro::executor);
  // Pushes made before this are found by the first look below.
  handle.rx.set_waker(wake.waker());
  handle.control.set_waker(wake.waker());

  view.print_banner();
  const bool started = co_await flush_output(io, view.output());
  if (!started) co_return;
  view.clear_output();

  std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
  std::optional<InputEvent> held;  // received by a wait, not yet handled
  for (;;) {
    Outcome out = Outcome::Nothing;
    const unsigned start = static_cast<unsigned>(pick() % 3);
    for (unsigned k = 0; k < 3 && out == Outcome::Nothing; ++k) {
      switch ((start + k) % 3) {
        case 0: {  // delivery queue
          auto pop = handle.rx.try_pop();
          if (pop.status == chat::DeliveryReceiver::Status::Message) {
            view.show_live(*pop.message, hub->clock().now());
            out = Outcome::Write;
          } else if (pop.status == chat::DeliveryReceiver::Status::Closed) {
            view.print_disconnect(handle.control);
            out = Outcome::WriteEnd;
          }
          break;
        }
        case 1:  // close signal
          if (handle.control.changed() || handle.control.read().sender_gone) {
            // What the hub queued before the farewell (the restart notice) still shows.
            view.drain_delivery(handle.rx);
            view.print_disconnect(handle.control);
            out = Outcome::WriteEnd;
          }
          break;
        default: {  // input queue
          std::optional<InputEvent> ev = std::exchange(held, std::nullopt);
          if (!ev) ev = try_receive_input(*io.input);
          if (ev) out = handle_input(*ev, view, input, *hub, handle);
          break;
        }
      }
    }
    if (out == Outcome::Nothing) {
      held = co_await wake.wait_or_input(*io.input);
      continue;
    }
    const bool ok = co_await flush_output(io, view.output());
    if (!ok || out == Outcome::WriteEnd) co_return;
    view.clear_output();
  }
}

}  // namespace kestro::ui

// The full-screen event loop: wake on delivery, input, the refresh tick or the close
// signal, look at all four from a random one, handle one event with the pure TermUi
// operations and flush its output once. Restores the terminal on every way out.
#include "ui/term_loop.h"

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <tuple>
#include <utility>

#include "core/random.h"

namespace kestro::ui {
namespace {

// Level-triggered "look again" for the hub's wakers: a try_send on a channel of one, so it
// never blocks and is safe under the hub lock and from any thread.
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

enum class Outcome : std::uint8_t {
  Nothing,  // the source had nothing ready
  Write,    // handled: flush, then go on
  End,      // handled: the interface ends (its output goes out with the exit sequence)
};

Outcome handle_input(TermUi& ui, const InputEvent& ev, std::string& final_text) {
  if (const auto* data = std::get_if<InputEvent::Data>(&ev.v)) {
    TermUi::KeyResult r = ui.apply_keys(ui.keys.decode(data->bytes));
    if (!r.end) return Outcome::Write;
    final_text = std::move(r.final);  // the keys typed after a quit were dropped
    return Outcome::End;
  }
  if (const auto* resize = std::get_if<InputEvent::Resize>(&ev.v)) {
    ui.resize(resize->cols, resize->rows);
    return Outcome::Write;
  }
  final_text.clear();  // the client's input ended
  return Outcome::End;
}

Outcome handle_delivery(TermUi& ui, chat::SessionHandle& handle, std::string& final_text) {
  chat::DeliveryReceiver::Pop pop = handle.rx.try_pop();
  if (pop.status == chat::DeliveryReceiver::Status::Closed) {
    final_text = farewell_text(handle.control);
    return Outcome::End;
  }
  if (pop.status == chat::DeliveryReceiver::Status::Empty) return Outcome::Nothing;
  std::vector<chat::MessagePtr> batch{std::move(pop.message)};
  // What is already waiting goes out in the same write; a closed queue is seen next pass.
  while (batch.size() <= kTermDeliveryBatch) {
    chat::DeliveryReceiver::Pop more = handle.rx.try_pop();
    if (more.status != chat::DeliveryReceiver::Status::Message) break;
    batch.push_back(std::move(more.message));
  }
  ui.show_batch(batch, ui.hub->clock().now());
  return Outcome::Write;
}

// Writes and flushes `out`, then empties it; a buffer grown past kTermOutputKeep is
// released. False when the write or the flush failed.
asio::awaitable<bool> flush(SessionIo& io, std::string& out) {
  const bool ok = co_await flush_output(io, out);
  out.clear();
  if (out.capacity() > kTermOutputKeep) std::string().swap(out);
  co_return ok;
}

// Waits for a wake, an input event or the timer; returns the input event when one was
// received (an ended queue reads as Closed). The group reports every operation's result,
// so an event received by a losing receive is returned, not lost.
asio::awaitable<std::optional<InputEvent>> wait_any(WakeChannel& wake, InputChannel& input,
                                                    asio::steady_timer& timer) {
  auto [order, wake_ec, wake_value, input_ec, event, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          wake.async_receive(asio::experimental::deferred),
          input.async_receive(asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::ignore = order;
  std::ignore = wake_ec;
  std::ignore = wake_value;
  std::ignore = timer_ec;
  if (!input_ec) co_return std::move(event);
  if (input_ec == asio::experimental::error::channel_cancelled ||
      input_ec == asio::error::operation_aborted)
    co_return std::nullopt;
  co_return InputEvent{InputEvent::Closed{}};
}

}  // namespace

asio::awaitable<std::string> TermUi::run(std::uint64_t cols, std::uint64_t rows, SessionIo& io,
                                         std::shared_ptr<chat::Hub> hub,
                                         chat::SessionHandle& handle) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  TermUi ui(hub, handle.id, hub->session_view(handle.id), cols, rows);
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  // A failed try_send means a wake is already pending; nothing is lost. Messages pushed
  // before this are found by the first look below.
  const chat::Waker waker = [wake] { (void)wake->try_send(asio::error_code{}, 0); };
  handle.rx.set_waker(waker);
  handle.control.set_waker(waker);

  std::string final_text;
  ui.out += kTermStart;
  ui.redraw_all();
  const bool started = co_await flush(io, ui.out);
  if (started) {
    asio::steady_timer timer(ex);
    auto next_tick = std::chrono::steady_clock::now() + kTermRefreshPeriod;
    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
    std::optional<InputEvent> held;  // received by a wait, not yet handled
    for (;;) {
      Outcome out = Outcome::Nothing;
      // A random first source, then the fixed cycle, so no busy source starves the rest.
      const unsigned first = static_cast<unsigned>(pick() % 4);
      for (unsigned k = 0; k < 4 && out == Outcome::Nothing; ++k) {
        switch ((first + k) % 4) {
          case 0:
            out = handle_delivery(ui, handle, final_text);
            break;
          case 1: {
            std::optional<InputEvent> ev = std::exchange(held, std::nullopt);
            if (!ev) ev = try_receive_input(*io.input);
            if (ev) out = handle_input(ui, *ev, final_text);
            break;
          }
          case 2: {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
              next_tick += kTermRefreshPeriod;
              if (next_tick <= now) next_tick = now + kTermRefreshPeriod;
              ui.refresh_status();
              out = Outcome::Write;
            }
            break;
          }
          default:
            if (handle.control.changed() || handle.control.read().sender_gone) {
              final_text = farewell_text(handle.control);
              out = Outcome::End;
            }
            break;
        }
      }
      if (out == Outcome::Nothing) {
        timer.expires_at(next_tick);
        held = co_await wait_any(*wake, *io.input, timer);
        continue;
      }
      if (out == Outcome::End) break;
      const bool ok = co_await flush(io, ui.out);
      if (!ok) {
        final_text.clear();
        break;
      }
    }
  }
  ui.out += kTermExit;
  const bool restored = co_await flush(io, ui.out);
  std::ignore = restored;  // nothing more can be done about a failed restore
  co_return final_text;
}

}  // namespace kestro::ui

// The full-screen event loop: wake on delivery, input, the refresh tick or the close
// signal, handle every ready one of the four from a random first one with the pure TermUi
// operations and flush the pass's output once. Restores the terminal on every way out.
#include "ui/term_loop.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <random>
#include <tuple>
#include <utility>

#include "core/random.h"
#include "ui/wake.h"

namespace kestro::ui {
namespace {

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

}  // namespace

asio::awaitable<std::string> TermUi::run(std::uint64_t cols, std::uint64_t rows, SessionIo& io,
                                         std::shared_ptr<chat::Hub> hub,
                                         chat::SessionHandle& handle) {
  TermUi ui(hub, handle.id, hub->session_view(handle.id), cols, rows);
  Wake wake(co_await asio::this_coro::executor);
  // Messages pushed before this are found by the first look below.
  handle.rx.set_waker(wake.waker());
  handle.control.set_waker(wake.waker());
  io.input->on_ready(wake.notifier());

  std::string final_text;
  ui.out += kTermStart;
  ui.redraw_all();
  const bool started = co_await flush(io, ui.out);
  if (started) {
    auto next_tick = std::chrono::steady_clock::now() + kTermRefreshPeriod;
    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
    for (;;) {
      wake.rearm();
      // Every ready source is handled in one pass, from a random first one in the fixed
      // cycle so no busy source starves the rest, and the pass ends in one write.
      Outcome out = Outcome::Nothing;
      const unsigned first = static_cast<unsigned>(pick() % 4);
      for (unsigned k = 0; k < 4 && out != Outcome::End; ++k) {
        Outcome got = Outcome::Nothing;
        switch ((first + k) % 4) {
          case 0:
            got = handle_delivery(ui, handle, final_text);
            break;
          case 1:
            while (got != Outcome::End) {
              std::optional<InputEvent> ev = io.input->try_next();
              if (!ev) break;
              got = handle_input(ui, *ev, final_text);
            }
            break;
          case 2: {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
              next_tick += kTermRefreshPeriod;
              if (next_tick <= now) next_tick = now + kTermRefreshPeriod;
              ui.refresh_status();
              got = Outcome::Write;
            }
            break;
          }
          default:
            if (handle.control.changed() || handle.control.read().sender_gone) {
              final_text = farewell_text(handle.control);
              got = Outcome::End;
            }
            break;
        }
        if (got != Outcome::Nothing) out = got;
      }
      if (out == Outcome::Nothing) {
        co_await wake.wait_until(next_tick);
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

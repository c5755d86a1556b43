// The full-screen event loop: the shared poll skeleton (front_end_loop.h) over delivery,
// input, the refresh tick and the close signal, handled with the pure TermUi operations.
// Restores the terminal on every way out.
#include "ui/term_loop.h"

#include <array>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/front_end_loop.h"
#include "ui/term.h"
#include "ui/wake.h"

namespace kestro::ui {
namespace {

// Writes and flushes `out`, then empties it; a buffer grown past kTermOutputKeep is
// released. False when the write or the flush failed.
asio::awaitable<bool> flush(SessionIo& io, std::string& out) {
  const bool ok = co_await flush_output(io, out);
  out.clear();
  if (out.capacity() > kTermOutputKeep) std::string().swap(out);
  co_return ok;
}

class TermSources {
 public:
  using Look = Handled (TermSources::*)();
  static const std::array<Look, 4> kSources;  // the order a pass goes round them
  static constexpr PassOrder kOrder = PassOrder::EveryReady;

  TermSources(SessionIo& io, chat::SessionHandle& handle, TermUi& ui)
      : io_(io), handle_(handle), ui_(ui) {}

  bool go_on() const { return true; }
  Wake::TimePoint wake_at() const { return next_tick_; }
  asio::awaitable<bool> write() { return flush(io_, ui_.out); }

  // Set when a source ended the interface.
  std::string& final_text() { return final_text_; }

 private:
  Handled delivery() {
    chat::DeliveryReceiver::Pop pop = handle_.rx.try_pop();
    if (pop.status == chat::DeliveryReceiver::Status::Closed) return farewell();
    if (pop.status == chat::DeliveryReceiver::Status::Empty) return Handled::Nothing;
    std::vector<chat::MessagePtr> batch{std::move(pop.message)};
    // What is already waiting goes out in the same write; a closed queue is seen next pass.
    while (batch.size() <= kTermDeliveryBatch) {
      chat::DeliveryReceiver::Pop more = handle_.rx.try_pop();
      if (more.status != chat::DeliveryReceiver::Status::Message) break;
      batch.push_back(std::move(more.message));
    }
    ui_.show_batch(batch, ui_.hub->clock().now());
    return Handled::Write;
  }

  // Every event waiting, up to one that ends the interface.
  Handled input() {
    return drain_input(*io_.input, [this](const InputEvent& ev) { return input_event(ev); });
  }

  Handled input_event(const InputEvent& ev) {
    if (const auto* data = std::get_if<InputEvent::Data>(&ev.v)) {
      TermUi::KeyResult r = ui_.apply_keys(ui_.keys.decode(data->bytes));
      if (!r.end) return Handled::Write;
      if (r.gone) return farewell();     // a typed line met a session the hub had dropped
      final_text_ = std::move(r.final);  // the keys typed after a quit were dropped
      return Handled::End;
    }
    if (const auto* resize = std::get_if<InputEvent::Resize>(&ev.v)) {
      ui_.resize(resize->cols, resize->rows);
      return Handled::Write;
    }
    final_text_.clear();  // the client's input ended
    return Handled::End;
  }

  Handled refresh() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_tick_) return Handled::Nothing;
    next_tick_ += kTermRefreshPeriod;
    if (next_tick_ <= now) next_tick_ = now + kTermRefreshPeriod;
    ui_.refresh_status();
    return Handled::Write;
  }

  Handled close_signal() {
    if (!farewell_due(handle_.control)) return Handled::Nothing;
    return farewell();
  }

  // The end the hub chose for the session: its farewell, or the goodbye when it is empty.
  Handled farewell() {
    final_text_ = farewell_text(handle_.control);
    return Handled::End;
  }

  SessionIo& io_;
  chat::SessionHandle& handle_;
  TermUi& ui_;
  std::string final_text_;
  // The first tick comes a refresh period after the start.
  Wake::TimePoint next_tick_ = std::chrono::steady_clock::now() + kTermRefreshPeriod;
};

const std::array<TermSources::Look, 4> TermSources::kSources{
    &TermSources::delivery, &TermSources::input, &TermSources::refresh, &TermSources::close_signal};

}  // namespace

asio::awaitable<std::string> run_term(std::uint64_t cols, std::uint64_t rows, SessionIo& io,
                                      std::shared_ptr<chat::Hub> hub, chat::SessionHandle& handle) {
  TermUi ui(hub, handle.id, hub->session_view(handle.id), cols, rows);
  Wake wake(co_await asio::this_coro::executor);
  watch_session(wake, handle, io);

  std::string final_text;
  ui.out += kTermStart;
  ui.redraw_all();
  const bool started = co_await flush(io, ui.out);
  if (started) {
    TermSources sources(io, handle, ui);
    const LoopEnd end = co_await run_passes(wake, sources);
    if (end == LoopEnd::Ended) final_text = std::move(sources.final_text());
  }
  ui.out += kTermExit;
  const bool restored = co_await flush(io, ui.out);
  std::ignore = restored;  // nothing more can be done about a failed restore
  co_return final_text;
}

}  // namespace kestro::ui

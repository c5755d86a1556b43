// The plain-mode loop: the shared poll skeleton (front_end_loop.h) over the delivery
// queue, the close signal and the input. Everything it prints is decided in plain.cpp.
#include "ui/plain_loop.h"

#include <array>
#include <asio/this_coro.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "ui/front_end_loop.h"
#include "ui/plain.h"
#include "ui/wake.h"

namespace kestro::ui {
namespace {

class PlainSources {
 public:
  using Look = Handled (PlainSources::*)();
  static const std::array<Look, 3> kSources;  // the order a pass goes round them
  static constexpr PassOrder kOrder = PassOrder::EveryReady;

  PlainSources(SessionIo& io, chat::Hub& hub, chat::SessionHandle& handle, PlainView& view,
               PlainInput& input)
      : io_(io), hub_(hub), handle_(handle), view_(view), input_(input) {}

  bool go_on() const { return true; }
  Wake::TimePoint wake_at() const { return Wake::TimePoint::max(); }
  asio::awaitable<bool> write() {
    const bool ok = co_await flush_output(io_, view_.output());
    if (ok) view_.clear_output();
    co_return ok;
  }

 private:
  // Everything waiting.
  Handled delivery() {
    return take_delivered(
        handle_.rx, [this](const chat::Message& m) { view_.show_live(m, hub_.clock().now()); },
        [this] { view_.print_disconnect(handle_.control); });
  }

  Handled close_signal() {
    if (!farewell_due(handle_.control)) return Handled::Nothing;
    return farewell();
  }

  // The end the hub chose for the session. What it queued before the farewell (the
  // restart notice) still shows.
  Handled farewell() {
    view_.drain_delivery(handle_.rx);
    view_.print_disconnect(handle_.control);
    return Handled::End;
  }

  // Every event waiting, up to one that ends the session.
  Handled input() {
    return drain_input(*io_.input, [this](const InputEvent& ev) { return input_event(ev); });
  }

  Handled input_event(const InputEvent& ev) {
    if (const auto* data = std::get_if<InputEvent::Data>(&ev.v)) {
      // An end drops whatever was typed after it.
      for (const PlainEvent& pe : input_.feed(data->bytes)) {
        switch (view_.apply(pe, handle_.rx)) {
          case PlainView::Step::Continue:
            break;
          case PlainView::Step::End:
            return Handled::End;
          case PlainView::Step::Gone:
            return farewell();
        }
      }
      return Handled::Write;
    }
    if (const auto* resize = std::get_if<InputEvent::Resize>(&ev.v)) {
      view_.resize(resize->cols);
      return Handled::Write;
    }
    // Closed: a raw line without its line end still counts.
    if (auto line = input_.finish(); line && hub_.input(handle_.id, *line).gone) return farewell();
    view_.drain_delivery(handle_.rx);
    return Handled::End;
  }

  SessionIo& io_;
  chat::Hub& hub_;
  chat::SessionHandle& handle_;
  PlainView& view_;
  PlainInput& input_;
};

const std::array<PlainSources::Look, 3> PlainSources::kSources{
    &PlainSources::delivery, &PlainSources::close_signal, &PlainSources::input};

}  // namespace

asio::awaitable<void> run_plain(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle, std::string line_ending,
                                std::uint64_t width, bool echo) {
  PlainView view(hub, handle.id, std::move(line_ending), width, echo);
  PlainInput input(hub->config().max_len + 64, echo);
  Wake wake(co_await asio::this_coro::executor);
  watch_session(wake, handle, io);

  view.print_banner();
  const bool started = co_await flush_output(io, view.output());
  if (!started) co_return;
  view.clear_output();

  PlainSources sources(io, *hub, handle, view, input);
  const LoopEnd end = co_await run_passes(wake, sources);
  if (end == LoopEnd::Ended) {
    const bool last = co_await flush_output(io, view.output());
    std::ignore = last;  // the session ends either way
  }
}

}  // namespace kestro::ui

// The poll skeleton the three front-end loops share: each pass rearms the Wake, looks at
// the front end's sources from a random first one without waiting, and then either waits
// (nothing was ready) or writes the pass's output once.
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>

#include "chat/hub.h"
#include "core/random.h"
#include "ui/session_io.h"
#include "ui/wake.h"

namespace kestro::ui {

// What looking at one source found.
enum class Handled : std::uint8_t {
  Nothing,  // nothing was ready
  Write,    // handled: write the pass's output, then go on
  End,      // handled: the loop ends; the front end writes its last output itself
};

// How many ready sources one pass handles.
enum class PassOrder : std::uint8_t {
  EveryReady,  // all of them (the same bytes as one pass each, in far fewer writes)
  FirstReady,  // only the first one found
};

// Why run_passes returned.
enum class LoopEnd : std::uint8_t {
  Ended,        // a source returned Handled::End; the pass's output is not yet written
  Stopped,      // go_on() returned false before a pass
  WriteFailed,  // write() failed
};

// A front end as run_passes drives it. kSources lists its sources' looks (member
// functions that never wait), in the cyclic order a pass goes through them.
template <class F>
concept PassSources = requires(F& f) {
  { std::size(F::kSources) } -> std::convertible_to<std::size_t>;
  { (f.*F::kSources[0])() } -> std::same_as<Handled>;
  { F::kOrder } -> std::convertible_to<PassOrder>;
  { f.go_on() } -> std::same_as<bool>;                   // before each pass
  { f.wake_at() } -> std::same_as<Wake::TimePoint>;      // the latest look when idle
  { f.write() } -> std::same_as<asio::awaitable<bool>>;  // one flush_output; true if ok
};

// Points the session's delivery queue, farewell cell and input at `wake`. Pushes made
// before this are found by the first look of run_passes.
inline void watch_session(Wake& wake, chat::SessionHandle& handle, SessionIo& io) {
  handle.rx.set_waker(wake.waker());
  handle.control.set_waker(wake.waker());
  io.input->on_ready(wake.notifier());
}

// One pass's look at the sources, from a random first one so that no busy source starves
// the rest.
template <PassSources F>
Handled poll_sources(F& front, std::minstd_rand& pick) {
  constexpr std::size_t count = std::size(F::kSources);
  Handled got = Handled::Nothing;
  const std::size_t first = pick() % count;
  for (std::size_t k = 0; k < count; ++k) {
    const Handled h = (front.*F::kSources[(first + k) % count])();
    if (h == Handled::Nothing) continue;
    got = h;
    if (h == Handled::End || F::kOrder == PassOrder::FirstReady) break;
  }
  return got;
}

// Hands every message waiting to `on_message`; a queue that is closed and drained calls
// `on_closed` and ends the front end.
template <class OnMessage, class OnClosed>
Handled take_delivered(chat::DeliveryReceiver& rx, OnMessage&& on_message, OnClosed&& on_closed) {
  Handled got = Handled::Nothing;
  for (;;) {
    chat::DeliveryReceiver::Pop pop = rx.try_pop();
    switch (pop.status) {
      case chat::DeliveryReceiver::Status::Message:
        on_message(*pop.message);
        got = Handled::Write;
        break;
      case chat::DeliveryReceiver::Status::Closed:
        on_closed();
        return Handled::End;
      case chat::DeliveryReceiver::Status::Empty:
        return got;
    }
  }
}

// True once the hub stored a farewell or dropped the session.
inline bool farewell_due(const chat::SessionControlWatch& control) {
  return control.changed() || control.read().sender_gone;
}

// Hands every input event waiting to `on_event`, up to one that ends the front end.
template <class OnEvent>
Handled drain_input(InputSource& input, OnEvent&& on_event) {
  Handled got = Handled::Nothing;
  while (got != Handled::End) {
    std::optional<InputEvent> ev = input.try_next();
    if (!ev) break;
    got = on_event(*ev);
  }
  return got;
}

// Runs passes until a source ends the loop, go_on() stops it or a write fails. The wakers
// must already be on `wake` (watch_session).
template <PassSources F>
asio::awaitable<LoopEnd> run_passes(Wake& wake, F& front) {
  std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
  for (;;) {
    if (!front.go_on()) co_return LoopEnd::Stopped;
    wake.rearm();
    const Handled got = poll_sources(front, pick);
    if (got == Handled::Nothing) {
      co_await wake.wait_until(front.wake_at());
      continue;
    }
    if (got == Handled::End) co_return LoopEnd::Ended;
    const bool ok = co_await front.write();
    if (!ok) co_return LoopEnd::WriteFailed;
  }
}

}  // namespace kestro::ui

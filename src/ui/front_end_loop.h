// The poll skeleton the three front-end loops share: each pass rearms the Wake, looks at
// the front end's sources from a random first one without waiting, and then either waits
// (nothing was ready) or writes the pass's output once.
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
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

// A front end as run_passes drives it. Sources are numbered 0 to kSources - 1 and looked
// at in that cyclic order.
template <class F>
concept PassSources = requires(F& f, unsigned source) {
  { F::kSources } -> std::convertible_to<unsigned>;
  { F::kOrder } -> std::convertible_to<PassOrder>;
  { f.go_on() } -> std::same_as<bool>;                   // before each pass
  { f.poll(source) } -> std::same_as<Handled>;           // never waits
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
  Handled got = Handled::Nothing;
  const unsigned first = static_cast<unsigned>(pick() % F::kSources);
  for (unsigned k = 0; k < F::kSources; ++k) {
    const Handled h = front.poll((first + k) % F::kSources);
    if (h == Handled::Nothing) continue;
    got = h;
    if (h == Handled::End || F::kOrder == PassOrder::FirstReady) break;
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

// The bot-mode loop: write, decide whether closing is over, then wake and look at the five
// sources from a random one, handling the first that is ready. Every record it writes is
// built in agent.cpp.
#include "ui/agent_loop.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "core/random.h"
#include "ui/agent.h"
#include "ui/wake.h"

namespace kestro::ui {
namespace {

// A deadline on the hub's clock, paired with the real time at which the loop wakes for it.
// Due once the clock reaches it or that real time has come, whichever is first, so a
// clock that tests hold still cannot starve the loop.
class Deadline {
 public:
  using Real = std::chrono::steady_clock;

  // Watches `at` (nothing for none); a deadline already watched keeps its real time.
  void set(std::optional<core::Instant> at, core::Instant now) {
    if (at == at_) return;
    at_ = at;
    real_ = Real::time_point::max();
    if (at && *at > now)
      real_ = Real::now() + (*at - now);
    else if (at)
      real_ = Real::time_point::min();
  }

  bool is_set() const { return at_.has_value(); }
  bool due(core::Instant now) const { return at_ && (*at_ <= now || Real::now() >= real_); }
  // When the loop must look again at the latest; max() for none.
  Real::time_point wake_at() const { return at_ ? real_ : Real::time_point::max(); }

 private:
  std::optional<core::Instant> at_;
  Real::time_point real_ = Real::time_point::max();
};

enum class Outcome : std::uint8_t {
  Nothing,  // the source had nothing ready
  Next,     // handled: next pass
  End,      // handled: one last write, then end
};

// Everything already waiting on the delivery queue, history batches skipped whole.
void drain_delivery(AgentOutput& out, chat::DeliveryReceiver& rx) {
  for (;;) {
    auto pop = rx.try_pop();
    if (pop.status != chat::DeliveryReceiver::Status::Message) return;
    write_agent_event(out, *pop.message);
  }
}

void write_farewell(AgentOutput& out, const chat::SessionControlWatch& control) {
  AgentRecord r = AgentRecord::disconnect(out.now());
  r.text = control.read().farewell.value_or("");
  write_agent_record(out, r);
}

}  // namespace

asio::awaitable<void> run_agent(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle) {
  const auto ex = co_await asio::this_coro::executor;
  const core::Clock& clock = hub->clock();
  const std::uint64_t max_runes = hub->config().max_len;
  Wake wake(ex);
  // Pushes made before this are found by the first look below.
  handle.rx.set_waker(wake.waker());
  handle.control.set_waker(wake.waker());
  io.input->on_ready(wake.notifier());

  AgentOutput out(hub, handle.id);
  write_agent_hello(out);
  AgentSendQueue queue;
  SendPacer pacer(hub->config().msg_rate, hub->config().msg_burst, clock.now());
  AgentLineReader reader;
  Deadline pacing;
  Deadline closing;

  std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(core::random_u64()));
  for (;;) {
    const bool written = co_await flush_output(io, out.bytes());
    if (!written) co_return;
    out.clear();

    core::Instant now = clock.now();
    if (closing.is_set() && (queue.empty() || closing.due(now))) {
      asio::steady_timer grace(ex, kAgentFinalDrainDelay);
      // Cancelled or not, what has arrived is written next.
      auto [waited] = co_await grace.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      std::ignore = waited;
      drain_delivery(out, handle.rx);
      const bool last = co_await flush_output(io, out.bytes());
      std::ignore = last;
      co_return;
    }
    pacing.set(queue.empty() ? std::nullopt : std::optional(pacer.deadline(now)), now);
    wake.rearm();

    Outcome result = Outcome::Nothing;
    const unsigned start = static_cast<unsigned>(pick() % 5);
    for (unsigned k = 0; k < 5 && result == Outcome::Nothing; ++k) {
      switch ((start + k) % 5) {
        case 0:  // delivery queue: everything waiting goes out in the next write
          for (;;) {
            auto pop = handle.rx.try_pop();
            if (pop.status == chat::DeliveryReceiver::Status::Message) {
              const chat::Message& m = *pop.message;
              if (m.kind == chat::MessageKind::History) {
                for (const chat::MessagePtr& copy : m.backlog) write_agent_event(out, *copy);
              } else {
                write_agent_event(out, m);
              }
              result = Outcome::Next;
              continue;
            }
            if (pop.status == chat::DeliveryReceiver::Status::Closed) {
              write_farewell(out, handle.control);
              result = Outcome::End;
            }
            break;
          }
          break;
        case 1:  // close signal: what is already here still goes out, queued lines do not
          if (handle.control.changed() || handle.control.read().sender_gone) {
            drain_delivery(out, handle.rx);
            write_farewell(out, handle.control);
            result = Outcome::End;
          }
          break;
        case 2:  // pacing deadline
          if (!queue.empty() && pacing.due(now)) {
            pacer.take(now);
            pacing.set(std::nullopt, now);  // a new deadline needs a new timer
            const std::string line = std::move(queue.front());
            queue.pop_front();
            (void)hub->input(handle.id, line);  // chat text or a private message: no quit
            result = Outcome::Next;
          }
          break;
        case 3:  // closing deadline: the next pass's check ends the session
          if (closing.due(now)) result = Outcome::Next;
          break;
        default: {  // input queue, until the input ended
          if (closing.is_set()) break;
          std::optional<InputEvent> ev = io.input->try_next();
          if (!ev) break;
          result = Outcome::Next;
          if (const auto* data = std::get_if<InputEvent::Data>(&ev->v)) {
            for (const char byte : data->bytes) {
              std::optional<std::string> line = reader.push(byte);
              if (!line) continue;
              // A quit drops the rest of the bytes.
              if (handle_agent_input(out, parse_agent_line(*line, max_runes), queue)) {
                result = Outcome::End;
                break;
              }
            }
          } else if (std::holds_alternative<InputEvent::Closed>(ev->v)) {
            // An unfinished last line still counts, but even a quit ends through closing.
            if (auto line = reader.finish())
              (void)handle_agent_input(out, parse_agent_line(*line, max_runes), queue);
            now = clock.now();
            closing.set(agent_closing_deadline(now, queue.size(), pacer.rate()), now);
          }
          break;  // Resize: nothing
        }
      }
    }

    if (result == Outcome::End) {
      const bool last = co_await flush_output(io, out.bytes());
      std::ignore = last;
      co_return;
    }
    if (result == Outcome::Nothing)
      co_await wake.wait_until(std::min(pacing.wake_at(), closing.wake_at()));
  }
}

}  // namespace kestro::ui

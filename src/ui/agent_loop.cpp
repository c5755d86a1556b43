// The bot-mode loop: the shared poll skeleton (front_end_loop.h) over five sources, of
// which each pass handles the first ready one; before each pass it decides whether closing
// is over. Every record it writes is built in agent.cpp.
#include "ui/agent_loop.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "ui/agent.h"
#include "ui/front_end_loop.h"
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

// Everything already waiting on the delivery queue, history batches skipped whole.
void drain_delivery(AgentOutput& out, chat::DeliveryReceiver& rx) {
  for (;;) {
    auto pop = rx.try_pop();
    if (pop.status != chat::DeliveryReceiver::Status::Message) return;
    write_agent_event(out, *pop.message);
  }
}

// A delivered message as records: a history batch message by message.
void write_delivered(AgentOutput& out, const chat::Message& m) {
  if (m.kind != chat::MessageKind::History) {
    write_agent_event(out, m);
    return;
  }
  for (const chat::MessagePtr& copy : m.backlog) write_agent_event(out, *copy);
}

void write_farewell(AgentOutput& out, const chat::SessionControlWatch& control) {
  AgentRecord r = AgentRecord::disconnect(out.now());
  r.text = control.read().farewell.value_or("");
  write_agent_record(out, r);
}

// The state of one bot session and its five sources: delivery, close signal, pacing
// deadline, closing deadline and input.
class AgentSources {
 public:
  using Look = Handled (AgentSources::*)();
  static const std::array<Look, 5> kSources;  // the order a pass goes round them
  static constexpr PassOrder kOrder = PassOrder::FirstReady;

  AgentSources(SessionIo& io, std::shared_ptr<chat::Hub> hub, chat::SessionHandle& handle)
      : io_(io),
        hub_(std::move(hub)),
        handle_(handle),
        clock_(hub_->clock()),
        max_runes_(hub_->config().max_len),
        out_(hub_, handle.id),
        pacer_(hub_->config().msg_rate, hub_->config().msg_burst, clock_.now()) {
    write_agent_hello(out_);
  }

  // False once closing is over; otherwise the pacing deadline for this pass.
  bool go_on() {
    now_ = clock_.now();
    if (closing_.is_set() && (queue_.empty() || closing_.due(now_))) return false;
    pacing_.set(queue_.empty() ? std::nullopt : std::optional(pacer_.deadline(now_)), now_);
    return true;
  }
  Wake::TimePoint wake_at() const { return std::min(pacing_.wake_at(), closing_.wake_at()); }
  asio::awaitable<bool> write() {
    const bool ok = co_await flush_output(io_, out_.bytes());
    if (ok) out_.clear();
    co_return ok;
  }

  // After the closing: a grace for late deliveries, then what has arrived, written once.
  asio::awaitable<void> final_drain() {
    asio::steady_timer grace(co_await asio::this_coro::executor, kAgentFinalDrainDelay);
    // Cancelled or not, what has arrived is written next.
    auto [waited] = co_await grace.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::ignore = waited;
    drain_delivery(out_, handle_.rx);
    co_await write_last();
  }
  asio::awaitable<void> write_last() {
    const bool last = co_await flush_output(io_, out_.bytes());
    std::ignore = last;  // the session ends either way
  }

 private:
  // Everything waiting goes out in the next write.
  Handled delivery() {
    return take_delivered(
        handle_.rx, [this](const chat::Message& m) { write_delivered(out_, m); },
        [this] { write_farewell(out_, handle_.control); });
  }

  Handled close_signal() {
    if (!farewell_due(handle_.control)) return Handled::Nothing;
    return farewell();
  }

  // The end the hub chose for the session. What is already here still goes out; queued
  // lines do not.
  Handled farewell() {
    drain_delivery(out_, handle_.rx);
    write_farewell(out_, handle_.control);
    return Handled::End;
  }

  Handled pacing() {
    if (queue_.empty() || !pacing_.due(now_)) return Handled::Nothing;
    pacer_.take(now_);
    pacing_.set(std::nullopt, now_);  // a new deadline needs a new timer
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    (void)hub_->input(handle_.id, line);  // chat text or a private message: no quit
    return Handled::Write;
  }

  // Once due, the next pass's go_on ends the session.
  Handled closing() { return closing_.due(now_) ? Handled::Write : Handled::Nothing; }

  // One event, until the input ended.
  Handled input() {
    if (closing_.is_set()) return Handled::Nothing;
    std::optional<InputEvent> ev = io_.input->try_next();
    if (!ev) return Handled::Nothing;
    if (const auto* data = std::get_if<InputEvent::Data>(&ev->v)) return input_data(data->bytes);
    if (std::holds_alternative<InputEvent::Closed>(ev->v)) return input_closed();
    return Handled::Write;  // Resize: nothing
  }

  Handled input_data(std::string_view bytes) {
    for (const char byte : bytes) {
      std::optional<std::string> line = reader_.push(byte);
      if (!line) continue;
      // An end drops the rest of the bytes.
      switch (handle_line(*line)) {
        case AgentStep::Continue:
          break;
        case AgentStep::Quit:
          return Handled::End;
        case AgentStep::Gone:
          return farewell();
      }
    }
    return Handled::Write;
  }

  // An unfinished last line still counts, but even a quit ends through closing; only a
  // session the hub had dropped ends at once.
  Handled input_closed() {
    if (auto line = reader_.finish(); line && handle_line(*line) == AgentStep::Gone)
      return farewell();
    now_ = clock_.now();
    closing_.set(agent_closing_deadline(now_, queue_.size(), pacer_.rate()), now_);
    return Handled::Write;
  }

  AgentStep handle_line(const std::string& line) {
    return handle_agent_input(out_, parse_agent_line(line, max_runes_), queue_);
  }

  SessionIo& io_;
  std::shared_ptr<chat::Hub> hub_;
  chat::SessionHandle& handle_;
  const core::Clock& clock_;
  const std::uint64_t max_runes_;
  AgentOutput out_;
  AgentSendQueue queue_;
  SendPacer pacer_;
  AgentLineReader reader_;
  Deadline pacing_;
  Deadline closing_;
  core::Instant now_{};  // the clock at the start of the pass
};

const std::array<AgentSources::Look, 5> AgentSources::kSources{
    &AgentSources::delivery, &AgentSources::close_signal, &AgentSources::pacing,
    &AgentSources::closing, &AgentSources::input};

}  // namespace

asio::awaitable<void> run_agent(SessionIo& io, std::shared_ptr<chat::Hub> hub,
                                chat::SessionHandle& handle) {
  Wake wake(co_await asio::this_coro::executor);
  watch_session(wake, handle, io);

  AgentSources sources(io, std::move(hub), handle);
  const bool greeted = co_await sources.write();
  if (!greeted) co_return;
  switch (co_await run_passes(wake, sources)) {
    case LoopEnd::Ended:
      co_await sources.write_last();
      break;
    case LoopEnd::Stopped:
      co_await sources.final_drain();
      break;
    case LoopEnd::WriteFailed:
      break;
  }
}

}  // namespace kestro::ui

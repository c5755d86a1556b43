// The accept loops and the connection task. Every wait of the connection task is one
// receive on its own event channel: the SSH task and the timers only queue events into it,
// so no race between waits can lose an event. All of it runs on the connection's loop.
#include "server/accept.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/log.h"
#include "server/session.h"
#include "server/ssh/connection.h"
#include "server/state.h"
#include "server/throttle.h"

namespace kestro::server {

namespace {

using asio::experimental::as_tuple;
constexpr auto kTuple = as_tuple(asio::use_awaitable);
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

enum class EventKind { Identified, Ended, Timeout };
struct Event {
  EventKind kind;
  std::uint64_t timer_round = 0;  // tells a stale timeout from the current one
};
using EventChannel = asio::experimental::channel<void(std::error_code, Event)>;

}  // namespace

AcceptErrorAction classify_accept_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    switch (ec.value()) {
      case ENFILE:
      case EMFILE:
        return AcceptErrorAction::PauseThenRetry;
      case ECONNABORTED:
      // Linux hands errors already pending on the new connection to accept(); they are
      // that peer's, and the listener is fine (accept(2), "Error handling").
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        return AcceptErrorAction::Retry;
      default:
        break;
    }
  }
  return AcceptErrorAction::Fatal;
}

asio::awaitable<void> accept_loop(BoundListener listener, std::shared_ptr<ServerState> state,
                                  std::shared_ptr<FatalErrorQueue> fatal,
                                  std::shared_ptr<Loops> loops, ConnectionOptions options) {
  return accept_loop(std::move(listener.acceptor), listener.kind, std::move(state),
                     std::move(fatal), std::move(loops), std::move(options));
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, ListenerKind kind,
                                  std::shared_ptr<ServerState> state,
                                  std::shared_ptr<FatalErrorQueue> fatal,
                                  std::shared_ptr<Loops> loops, ConnectionOptions options) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    asio::ip::tcp::endpoint peer;
    // The socket is registered with its loop at once; it, its stream and every task of the
    // connection stay there.
    auto [ec, socket] = co_await listener.async_accept(loops->next(), peer, kTuple);
    if (!ec) {
      AddressKey key = state->address_key(kind, peer.address());
      auto guard = state->admit_tcp(key);
      if (!guard) continue;  // refused: the socket closes here, nothing sent or logged
      auto ex = socket.get_executor();
      asio::co_spawn(
          ex, run_connection(std::move(socket), std::move(key), std::move(*guard), state, options),
          [](std::exception_ptr e) { core::log_task_failure(ssh::kConnectionFailed, e); });
      continue;
    }
    switch (classify_accept_error(ec)) {
      case AcceptErrorAction::PauseThenRetry:
        // The connection waits in the backlog meanwhile.
        state->out_of_descriptors.note();
        pause.expires_after(kDescriptorPause);
        co_await pause.async_wait(kTuple);
        continue;
      case AcceptErrorAction::Retry:
        continue;
      case AcceptErrorAction::Fatal:
        break;
    }
    // Waits while the queue is full; a closed queue drops the text.
    co_await fatal->async_send(std::error_code{}, "accept: " + ec.message(), kTuple);
    co_return;
  }
}

asio::awaitable<void> run_connection(asio::ip::tcp::socket stream, AddressKey key, ConnGuard guard,
                                     std::shared_ptr<ServerState> state,
                                     ConnectionOptions options) {
  std::error_code ignored;
  stream.set_option(asio::ip::tcp::no_delay(true), ignored);

  auto ex = stream.get_executor();
  auto closed = std::make_shared<ClosedSignal>();
  auto session_started = std::make_shared<std::atomic<bool>>(false);
  // Room for every event that can be outstanding: identified, ended, one timeout.
  auto events = std::make_shared<EventChannel>(ex, 4);
  auto post_event = [events](Event e) { events->try_send(std::error_code{}, e); };

  ssh::SshStart start{
      ThrottledStream(std::move(stream), closed, static_cast<double>(state->read_rate),
                      static_cast<double>(state->read_burst)),
      std::move(key),
      state->ssh_config,
      state,
      session_started,
      // Called on this loop. Only the first call counts, so the channel's room stays
      // enough for every event.
      [post_event, once = false]() mutable {
        if (std::exchange(once, true)) return;
        post_event({EventKind::Identified});
      },
      [state](const asio::any_io_executor& executor, ssh::SessionStart session) {
        start_session_task(executor, state, std::move(session));
      },
      [state] { state->out_of_descriptors.note(); },
  };
  // Lives as long as the SSH task: it may still be running when this task ends.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  SshRunner run = options.run_ssh ? std::move(options.run_ssh) : SshRunner([](ssh::SshStart s) {
    return ssh::run_ssh_connection(std::move(s));
  });
  // The runner is kept in the spawned frame: a lambda coroutine reads its captures from it.
  asio::co_spawn(
      ex,
      [run = std::move(run), start = std::move(start)]() mutable { return run(std::move(start)); },
      asio::bind_cancellation_slot(cancel->slot(), [cancel, post_event](std::exception_ptr e) {
        core::log_task_failure(ssh::kConnectionFailed, e);
        post_event({EventKind::Ended});
      }));

  asio::steady_timer timer(ex);
  std::uint64_t round = 0;
  auto arm = [&](std::chrono::nanoseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([post_event, r = ++round](std::error_code ec) {
      if (!ec) post_event({EventKind::Timeout, r});
    });
  };

  enum class Phase { Identifying, AwaitingChannel, Running } phase = Phase::Identifying;
  arm(options.identify_limit);
  for (;;) {
    auto [ec, ev] = co_await events->async_receive(kTuple);
    if (ec || ev.kind == EventKind::Ended) break;
    if (ev.kind == EventKind::Identified) {
      if (phase != Phase::Identifying) continue;
      phase = Phase::AwaitingChannel;
      arm(options.channel_limit);
      continue;
    }
    if (ev.timer_round != round) continue;  // a timer that was re-armed meanwhile
    if (phase == Phase::Identifying) {
      // Identification took too long: drop the connection without waiting for the session.
      closed->close();
      cancel->emit(asio::cancellation_type::terminal);
      break;
    }
    if (phase == Phase::AwaitingChannel) {
      phase = Phase::Running;
      // No session channel in time: reads end and writes fail, so the session ends by itself.
      if (!session_started->load()) closed->close();
    }
  }
  timer.cancel();
  guard.release();
}

}  // namespace kestro::server

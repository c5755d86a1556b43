// serve and its helpers: interrupt watcher, accept loops, the select between a fatal
// error and the stop order, the orderly stop, and the hub maintenance timers.
#include "app/serve.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/health.h"
#include "app/limits.h"
#include "app/listen.h"
#include "core/log.h"
#include "server/accept.h"
#include "server/bans.h"
#include "server/listener.h"
#include "server/setup.h"
#include "server/tor_exits.h"

namespace kestro::app {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kSummaryPeriod{30};
constexpr std::chrono::seconds kSweepPeriod{60};

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

bool ignored_from_start(int signo) {
  struct sigaction old {};
  return ::sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Every task serve starts runs on its own; an exception ends that task only, here where
// it was spawned.
template <class Awaitable>
void spawn_detached(const asio::any_io_executor& ex, Awaitable task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// A fatal-error text, or nothing when the stop order came first. When both are ready,
// either may win: the two are looked at in a random order.
asio::awaitable<std::optional<std::string>> serve_select(server::FatalErrorQueue& fatal,
                                                         server::ShutdownSignal& shutdown) {
  if (coin_flip()) {
    auto r = co_await (fatal.async_receive(kNoThrow) || shutdown.wait());
    if (r.index() == 0) co_return std::get<1>(std::get<0>(r));
  } else {
    auto r = co_await (shutdown.wait() || fatal.async_receive(kNoThrow));
    if (r.index() == 1) co_return std::get<1>(std::get<1>(r));
  }
  co_return std::nullopt;
}

// The next tick of a periodic job; ticks missed while the hub was busy are skipped.
Clock::time_point next_tick(Clock::time_point tick, Clock::duration period, Clock::time_point now) {
  tick += period;
  return tick > now ? tick : now + period;
}

// The main listener and every other one the configuration names.
std::uint64_t listener_count(const server::ServerConfig& config) {
  return 1 + config.alt_addrs.size() + (config.onion_addr.empty() ? 0 : 1) +
         (config.relay_addr.empty() ? 0 : 1);
}

struct Bind {
  std::string_view addr;
  server::ListenerKind kind;
  std::string error_prefix;  // the error text is prefix + the bind error
  std::string_view log_msg;  // empty: no line on success
};

}  // namespace

asio::awaitable<void> watch_ctrl_c(std::shared_ptr<server::ShutdownSignal> shutdown) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);  // service managers stop us with SIGTERM
  // A closed terminal sends SIGHUP; under nohup it was meant to pass unnoticed, so an
  // inherited ignore stays.
  if (!ec && !ignored_from_start(SIGHUP)) signals.add(SIGHUP, ec);
  if (!ec) {
    auto [wait_ec, signo] = co_await signals.async_wait(kNoThrow);
    (void)wait_ec;
    (void)signo;
  }
  // No wait possible at all: stop at once rather than never.
  shutdown->set();
  if (ec) co_return;
  // Keep the handlers installed until the runtime goes: a second interrupt must not kill
  // the process in the middle of the drain and the last ban save.
  for (;;) {
    auto [wait_ec, signo] = co_await signals.async_wait(kNoThrow);
    (void)signo;
    if (wait_ec == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> hub_maintenance(std::shared_ptr<chat::Hub> hub) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_summary = Clock::now();
  auto next_sweep = next_summary;
  for (;;) {
    timer.expires_at(std::min(next_summary, next_sweep));
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    const bool summary_due = next_summary <= now;
    const bool sweep_due = next_sweep <= now;
    const bool sweep_first = summary_due && sweep_due && coin_flip();
    if (sweep_first) {
      hub->sweep();
      next_sweep = next_tick(next_sweep, kSweepPeriod, now);
    }
    if (summary_due) {
      hub->flush_summaries();
      next_summary = next_tick(next_summary, kSummaryPeriod, now);
    }
    if (sweep_due && !sweep_first) {
      hub->sweep();
      next_sweep = next_tick(next_sweep, kSweepPeriod, now);
    }
  }
}

void ban_saver_ended(BanSaverHandle& saver, std::exception_ptr e, bool saved) {
  if (e) core::log_task_failure("ban saver failed", e);
  saver.saved = !e && saved;
  saver.ended->set();
}

asio::awaitable<int> stop_in_order(std::shared_ptr<chat::Hub> hub,
                                   std::shared_ptr<const server::ServerState> state,
                                   std::shared_ptr<BanSaverHandle> saver) {
  hub->shutdown(kRestartText);
  // From here the hub accepts no ban: the last snapshot misses none.
  if (saver) saver->last_save->set();
  const auto deadline = Clock::now() + kDrainLimit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t open = state->open_connections();
    if (open == 0 || Clock::now() >= deadline) break;
    poll.expires_after(kDrainPoll);
    co_await poll.async_wait(kNoThrow);
  }
  bool saved = true;
  if (saver) {
    co_await saver->ended->wait();
    saved = saver->saved;
  }
  core::log_line(core::LogLevel::Info, "stopped");
  // A service manager must see that bans were lost.
  co_return saved ? 0 : 1;
}

asio::awaitable<int> serve(server::ServerConfig config, std::string health_addr, std::string addr,
                           std::shared_ptr<chat::Hub> hub, asio::thread_pool& blocking,
                           std::shared_ptr<server::Loops> loops) {
  auto ex = co_await asio::this_coro::executor;

  // Past what the descriptor limit holds, an accept or a socketpair would fail half-way
  // into a connection; the set-up caps the TCP connections there instead.
  const std::uint64_t reserve = descriptor_reserve(loops->size(), listener_count(config));
  const std::optional<std::uint64_t> fd_limit = descriptor_limit();
  if (fd_limit) {
    config.descriptor_cap = connections_within(*fd_limit, reserve);
    if (*config.descriptor_cap == 0) {
      // Listening would only reset every client while the health endpoint says "ok".
      core::log_line(core::LogLevel::Error, "descriptor limit too low",
                     {{"limit", std::to_string(*fd_limit)},
                      {"needed", std::to_string(descriptors_for(1, reserve))}});
      co_return 1;
    }
  }

  auto made = server::Server::make(hub, std::move(config));
  if (!made) {
    core::log_line(core::LogLevel::Error, "could not create server", {{"err", made.error()}});
    co_return 1;
  }
  server::Server srv = std::move(made).value();
  const server::ServerConfig& cfg = srv.config;  // with the set-up's defaults
  if (fd_limit && srv.state->max_tcp_total < cfg.max_tcp_total) {
    core::log_line(core::LogLevel::Warn, "descriptor limit too low",
                   {{"limit", std::to_string(*fd_limit)},
                    {"connections", std::to_string(srv.state->max_tcp_total)},
                    {"needed", std::to_string(descriptors_for(cfg.max_tcp_total, reserve))}});
  }

  auto shutdown = std::make_shared<server::ShutdownSignal>();
  spawn_detached(ex, watch_ctrl_c(shutdown));
  if (!health_addr.empty()) {
    spawn_detached(ex, run_health_endpoint(health_addr, hub, shutdown, blocking));
  }

  // Written before any bind, so it appears even when binding then fails.
  core::log_line(core::LogLevel::Info, "KESTRO listening",
                 {{"addr", addr}, {"version", std::string(kVersion)}});

  std::vector<Bind> binds;
  binds.push_back({cfg.addr, server::ListenerKind::Main, "listen " + cfg.addr + ": ", ""});
  for (const auto& alt : cfg.alt_addrs) {
    binds.push_back({alt, server::ListenerKind::Main, "alternate listener " + alt + ": ",
                     "alternate listener"});
  }
  if (!cfg.onion_addr.empty()) {
    binds.push_back(
        {cfg.onion_addr, server::ListenerKind::Onion, "onion listener: ", "onion listener"});
  }
  if (!cfg.relay_addr.empty()) {
    binds.push_back(
        {cfg.relay_addr, server::ListenerKind::Onion, "relay listener: ", "relay listener"});
  }
  std::vector<server::BoundListener> listeners;
  for (const auto& b : binds) {  // strictly one after the other
    BindResult r = co_await bind_listener(b.addr, blocking);
    if (auto* err = std::get_if<std::string>(&r)) {
      core::log_line(core::LogLevel::Error, "server error", {{"err", b.error_prefix + *err}});
      co_return 1;
    }
    listeners.push_back({std::move(std::get<tcp::acceptor>(r)), b.kind});
    if (!b.log_msg.empty()) {
      core::log_line(core::LogLevel::Info, b.log_msg, {{"addr", std::string(b.addr)}});
    }
  }

  auto fatal = std::make_shared<server::FatalErrorQueue>(ex, 1);
  for (auto& l : listeners) {
    spawn_detached(ex, server::accept_loop(std::move(l), srv.state, fatal, loops));
  }
  // Background tasks, in order: the exit-list refresher, the ban saver, hub maintenance.
  if (cfg.tor_exits) {
    spawn_detached(
        ex, server::run_exit_list_refresher(srv.state->exits, shutdown, blocking.get_executor()));
  }
  // The ban saver is the one task whose end the orderly stop waits for: its last save,
  // which it makes when stop_in_order orders it.
  std::shared_ptr<BanSaverHandle> saver;
  if (cfg.ban_file) {
    saver = std::make_shared<BanSaverHandle>();
    asio::co_spawn(
        ex, server::run_ban_saver(*cfg.ban_file, hub, saver->last_save, blocking.get_executor()),
        [saver](std::exception_ptr e, bool saved) { ban_saver_ended(*saver, e, saved); });
  }
  spawn_detached(ex, hub_maintenance(hub));

  if (auto text = co_await serve_select(*fatal, *shutdown)) {
    // No farewell: the sessions end when the runtime goes.
    core::log_line(core::LogLevel::Error, "server error", {{"err", *text}});
    co_return 1;
  }

  co_return co_await stop_in_order(hub, srv.state, saver);
}

}  // namespace kestro::app

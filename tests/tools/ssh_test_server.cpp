// A small server for the SSH end-to-end tests: the real set-up, accept loop, connection task
// and libssh bridge, without the rest of serve. Takes the server's own options where they
// matter here, so the same tests can drive it or the server (KESTRO_BIN), and logs
// "KESTRO listening" once it accepts connections.
//
//   ssh_test_server -addr 127.0.0.1:PORT -host-key PATH [-admin-keys PATH]
//                   [-admin-user NAME] [-tor-exits=false]
//                   [-keepalive-seconds N] [-inactivity-seconds N] [-bridge-session]
//
// -bridge-session replaces the session task by one that exercises the bridge: the command
// "big N" gets N bytes of output, "sink" counts its input until end of data and answers
// "got N" ("slow-sink" first reads nothing for 2 s), a shell echoes its input; each ends
// with exit status 0.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "chat/hub.h"
#include "core/log.h"
#include "server/accept.h"
#include "server/event_loops.h"
#include "server/setup.h"
#include "server/shutdown.h"
#include "server/ssh/channel.h"
#include "server/ssh/connection.h"
#include "server/state.h"

namespace {

using namespace kestro::server::ssh;

asio::awaitable<void> bridge_session(SessionStart start) {
  auto& ch = *start.channel;
  for (;;) {
    auto m = co_await ch.next_message();
    if (!m) co_return;
    if (auto* exec = std::get_if<ExecRequest>(&*m)) {
      if (exec->command.rfind("big ", 0) == 0) {
        std::size_t left = std::stoull(exec->command.substr(4));
        std::string chunk(16384, 'x');
        while (left > 0) {
          std::size_t n = std::min(left, chunk.size());
          if (!co_await ch.write(chunk.substr(0, n))) co_return;
          left -= n;
        }
      } else if (exec->command == "sink" || exec->command == "slow-sink") {
        if (exec->command == "slow-sink") {  // input piles up meanwhile
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
          co_await t.async_wait(asio::use_awaitable);
        }
        std::size_t got = 0;
        for (;;) {
          auto in = co_await ch.next_message();
          if (!in || !std::holds_alternative<ChannelData>(*in)) break;
          got += std::get<ChannelData>(*in).bytes.size();
        }
        co_await ch.write("got " + std::to_string(got) + "\n");
      }
      break;
    }
    if (std::holds_alternative<ShellRequest>(*m)) {
      for (;;) {
        auto in = co_await ch.next_message();
        if (!in || !std::holds_alternative<ChannelData>(*in)) break;
        if (!co_await ch.write(std::get<ChannelData>(*in).bytes)) co_return;
      }
      break;
    }
  }
  co_await ch.flush();
  ch.send_exit_status(0);
  ch.send_eof();
  ch.close();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro;
  server::ServerConfig config;
  std::string addr = "127.0.0.1:0";
  std::optional<std::chrono::seconds> keepalive;
  bool bridge = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    while (!arg.empty() && arg[0] == '-') arg.erase(0, 1);
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    auto next = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "host-key")
      config.host_key = next();
    else if (arg == "admin-keys")
      config.admin_keys = next();
    else if (arg == "admin-user")
      config.admin_user = next();
    else if (arg == "addr")
      addr = next();
    else if (arg == "tor-exits")
      continue;  // never fetched here
    // Test-only: shorter keep-alive interval and an inactivity time-out in seconds.
    else if (arg == "keepalive-seconds")
      keepalive = std::chrono::seconds(std::stoi(next()));
    else if (arg == "bridge-session")
      bridge = true;
    else if (arg == "inactivity-seconds")
      config.inactivity_timeout = std::chrono::seconds(std::stoll(next()));
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  auto colon = addr.rfind(':');
  if (config.host_key.empty() || colon == std::string::npos) {
    std::fprintf(stderr, "-host-key and -addr HOST:PORT are required\n");
    return 2;
  }
  std::string host = addr.substr(0, colon);
  auto port = static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)));
  std::signal(SIGPIPE, SIG_IGN);

  auto hub = chat::Hub::make(chat::ChatConfig{});
  auto made = server::Server::make(hub, config);
  if (!made) {
    std::fprintf(stderr, "could not create server: %s\n", made.error().c_str());
    return 1;
  }
  auto state = made.value().state;
  if (keepalive) {
    auto copy = std::make_shared<server::ssh::SshConfig>(
        server::ssh::make_ssh_config(server::ssh::dup_key(state->ssh_config->host_key.get()),
                                     config, !state->admin_keys.empty()));
    copy->keepalive_interval = *keepalive;
    state->ssh_config = copy;
  }

  // As in the server: one loop per usable CPU (at least two, so that connections also
  // run on a loop other than the acceptor's), each run by one thread.
  const unsigned count = std::max(2u, kestro::server::usable_cpus());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.emplace_back(contexts.back()->get_executor());
  }
  auto loops = std::make_shared<kestro::server::Loops>(std::move(executors));
  asio::io_context& io = *contexts[0];
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
  core::log_line(core::LogLevel::Info, "KESTRO listening",
                 {{"addr", host + ":" + std::to_string(acceptor.local_endpoint().port())}});

  auto fatal = std::make_shared<server::FatalErrorQueue>(io.get_executor(), 1);
  server::ConnectionOptions options;
  options.run_ssh = [bridge](server::ssh::SshStart start) {
    if (bridge) {
      start.start_session = [](const asio::any_io_executor& ex, server::ssh::SessionStart s) {
        asio::co_spawn(ex, bridge_session(std::move(s)), asio::detached);
      };
    }
    return server::ssh::run_ssh_connection(std::move(start));
  };
  asio::co_spawn(io,
                 server::accept_loop(std::move(acceptor), server::ListenerKind::Main, state, fatal,
                                     loops, options),
                 asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& c : contexts) keep_running.push_back(asio::make_work_guard(*c));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](asio::error_code, int) {
    for (auto& c : contexts) c->stop();
  });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
  io.run();
  for (auto& t : threads) t.join();
  keep_running.clear();
  return 0;
}

// A small server for the SSH end-to-end tests: the real set-up, accept loop, connection task
// and libssh bridge on 127.0.0.1, without the rest of serve. Prints "port N" once listening.
//
//   ssh_test_server --host-key PATH [--admin-keys PATH] [--admin-user NAME] [--port N]
//                   [--inactivity-seconds N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include "chat/hub.h"
#include "server/accept.h"
#include "server/shutdown.h"
#include "server/ssh/connection.h"
#include "server/state.h"

int main(int argc, char** argv) {
  using namespace kestro;
  server::ServerConfig config;
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host-key") config.host_key = next();
    else if (arg == "--admin-keys") config.admin_keys = next();
    else if (arg == "--admin-user") config.admin_user = next();
    else if (arg == "--port") port = static_cast<unsigned short>(std::stoi(next()));
    else if (arg == "--inactivity-seconds") config.inactivity_timeout = std::chrono::seconds(std::stoi(next()));
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (config.host_key.empty()) {
    std::fprintf(stderr, "--host-key is required\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto hub = chat::Hub::make(chat::ChatConfig{});
  auto made = server::Server::make(hub, config);
  if (!made) {
    std::fprintf(stderr, "could not create server: %s\n", made.error().c_str());
    return 1;
  }
  auto state = made.value().state;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  auto fatal = std::make_shared<server::FatalErrorQueue>(io.get_executor(), 1);
  server::ConnectionOptions options;
  options.run_ssh = [](server::SshStart start) {
    return server::ssh::run_ssh_connection(std::move(start));
  };
  asio::co_spawn(io,
                 server::accept_loop(std::move(acceptor), server::ListenerKind::Main, state,
                                     fatal, options),
                 asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](asio::error_code, int) { io.stop(); });

  std::vector<std::thread> threads;
  for (int i = 1; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

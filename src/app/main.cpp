// Program entry: raises the descriptor limit, puts the random pool in place, hands the
// command line to start-up and exits with its status.
#include <csignal>
#include <string>
#include <vector>

#include "app/limits.h"
#include "app/startup.h"
#include "core/random_pool.h"

int main(int argc, char** argv) {
  // Before any thread or descriptor exists. On failure the server still runs, only with
  // fewer connections possible; accept already copes with running out, so stay quiet.
  (void)kestro::app::raise_descriptor_limit();
  // Also before any thread: every thread then draws its randomness through its own pool.
  kestro::core::install_random_pool();
  // A peer that went away must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestro::app::run(args);
}

// Program entry: hands the command line to start-up and exits with its status.
#include <csignal>
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  // A peer that went away must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestro::app::run(args);
}

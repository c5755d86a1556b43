// The four load scenarios (logins, idle, echo, fanout) and the figures each prints. Options
// parsing and the server's start and end live in loadgen.cpp.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "client.h"
#include "proc.h"

namespace kestro::load {

struct Options {
  std::string server;  // binary to start; empty with --pid
  std::vector<std::string> server_args;
  std::string server_cpus;
  std::string client_cpus;
  int pid = 0;  // attach to this server instead of starting one
  int port = 0;
  std::string first_addr;
  int threads = 0;
  std::vector<std::string> scenarios;
  int seconds = 120;  // hard limit of each scenario
  int join_timeout = 30;
  int concurrency = 50;
  int logins = 200;
  int idle_sessions = 300;
  double idle_seconds = 30;
  int echo_lines = 300;
  int echo_sessions = 20;
  double echo_rate = 1;          // lines a second per session; 0: back to back
  double echo_idle_seconds = 5;  // back to back: idle window measured before the lines
  int members = 300;
  double rate = 20;
  int posters = 0;  // 0: ceil(rate), one post per second each
  double fanout_seconds = 10;
  double drain_seconds = 5;
};

struct Context {
  const Options& options;
  Server& server;
  SourceAddresses& addresses;
  const std::atomic<bool>& interrupted;
  long base_fds = 0;  // the server's descriptors with no session
};

// Each returns false when the run must end: the server has gone or we were interrupted.
bool run_logins(Context& ctx);
bool run_idle(Context& ctx);
bool run_echo(Context& ctx);
bool run_fanout(Context& ctx);

}  // namespace kestro::load

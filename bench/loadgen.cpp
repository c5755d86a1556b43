// kestro_load: a load generator for the chat server. One process holds many SSH sessions
// (libssh client, non-blocking, a few worker threads with one epoll loop each), every
// session from its own source address in 127/8 so the server's per-address limits hold
// with its default options. It prints figures, never a verdict.
//
//   kestro_load --server build/kestro [options]      starts the server itself
//   kestro_load --pid PID --port PORT [options]      loads a server already running on
//                                                    127.0.0.1:PORT (left running)
//
// A started server gets a free port on 127.0.0.1, a fresh host key in a temporary
// directory and -tor-exits=false, runs under `taskset -c --server-cpus`, and is stopped
// by pid at the end, on errors and on Ctrl-C. Its open-file limit is the one of the shell
// that starts kestro_load (e.g. `ulimit -n 65536` first); kestro_load raises only its own.
//
// Scenarios (--scenario logins|idle|echo|fanout|all, or a comma list; default all):
//   logins  --logins N (200) logins, --concurrency C (50) at a time: connect, key
//           exchange, auth none, channel, shell, wait for "Now in #", disconnect.
//           logins/s, login time, server CPU per login.
//   idle    --idle-sessions N (300) held for --idle-seconds S (30): server Pss and
//           descriptors per session, server CPU over the window (the server sends a
//           keep-alive every 30 s; the sessions answer).
//   echo    --echo-lines M (300) posted by --echo-sessions S (20) sessions in one room,
//           each --echo-rate R (1) lines a second: round trip of one's own line, server
//           CPU per line. --echo-rate 0: back to back, each session posts when its last
//           line is back; the server's idle CPU over a window of --echo-idle-seconds (5)
//           just before gives a net figure per line and per delivery.
//   fanout  --members K (300) in the lobby, --posters P (default ceil(R)) posting
//           --rate R (20) posts/s together for --fanout-seconds T (10), then at most
//           --drain-seconds (5) more: deliveries, losses, latency, server CPU per
//           delivered line.
// Every post carries a unique tag with its send time, so the flood limit (one post a
// second per poster) and the repeat rule are respected. A faster echo needs a looser flood
// rule: a started server then gets -msg-rate and -msg-burst of kFastFlood.
//
// `kestro_load --help` lists every option with its default.
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "loadgen/client.h"
#include "loadgen/proc.h"
#include "loadgen/scenarios.h"

namespace {

using namespace kestro::load;

std::atomic<bool> g_interrupted{false};
volatile sig_atomic_t g_server_pid = 0;  // ours to kill when a second Ctrl-C comes

void on_signal(int) {
  if (g_interrupted.exchange(true)) {
    if (g_server_pid > 0) ::kill(g_server_pid, SIGKILL);
    ::_exit(130);
  }
}

constexpr const char* kUsage =
    R"(usage: kestro_load [--server PATH | --pid PID --port PORT] [options]
  --scenario LIST        logins,idle,echo,fanout or all (all)
  --server-arg ARG       extra server option, repeatable
  --server-cpus LIST     taskset list for a started server ("4-5" on >= 8 CPUs, else none)
  --client-cpus LIST     CPUs of the clients ("0-3" on >= 8 CPUs, else none)
  --threads N            client worker threads (the client CPUs, at most 8)
  --first-addr A         first source address in 127/8 (127.0.0.2)
  --seconds S            hard limit of each scenario (120)
  --join-timeout S       connect to "Now in #", per session (30)
  --concurrency C        sessions connecting at once (50)
  --logins N             logins: how many (200)
  --idle-sessions N      idle: sessions held (300)
  --idle-seconds S       idle: measured window (30)
  --echo-lines M         echo: lines posted (300)
  --echo-sessions S      echo: sessions posting (20)
  --echo-rate R          echo: lines a second per session, 0 for back to back (1)
  --echo-idle-seconds S  echo back to back: idle window measured before the lines (5)
  --members K            fanout: sessions in the room (300)
  --rate R               fanout: posts per second, all posters together (20)
  --posters P            fanout: posting members, at least R (ceil(R))
  --fanout-seconds T     fanout: posting time (10)
  --drain-seconds S      echo, fanout: longest wait for lines after the last post (5)
)";

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "kestro_load: %s\n%s", text.c_str(), kUsage);
  std::exit(2);
}

int cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

Options parse(int argc, char** argv) {
  Options o;
  const bool big = cpu_count() >= 8;
  o.server_cpus = big ? "4-5" : "";
  o.client_cpus = big ? "0-3" : "";
  bool all = true;
  auto number = [](const std::string& name, const std::string& t) {
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0' || !(v >= 0)) usage_error("bad number for " + name + ": " + t);
    return v;
  };
  auto text = [](std::string* to) {
    return [to](const std::string&, const std::string& v) { *to = v; };
  };
  auto real = [&](double* to) {
    return [to, number](const std::string& n, const std::string& v) { *to = number(n, v); };
  };
  auto whole = [&](int* to) {
    return [to, number](const std::string& n, const std::string& v) {
      *to = static_cast<int>(std::lround(number(n, v)));
    };
  };
  const std::map<std::string, std::function<void(const std::string&, const std::string&)>> flags = {
      {"--server", text(&o.server)},
      {"--server-arg",
       [&](const std::string&, const std::string& v) { o.server_args.push_back(v); }},
      {"--server-cpus", text(&o.server_cpus)},
      {"--client-cpus", text(&o.client_cpus)},
      {"--pid", whole(&o.pid)},
      {"--port", whole(&o.port)},
      {"--first-addr", text(&o.first_addr)},
      {"--threads", whole(&o.threads)},
      {"--scenario",
       [&](const std::string&, const std::string& list) {
         o.scenarios.clear();
         for (std::size_t at = 0; at <= list.size();) {
           const auto comma = std::min(list.find(',', at), list.size());
           o.scenarios.push_back(list.substr(at, comma - at));
           at = comma + 1;
         }
         all = false;
       }},
      {"--seconds", whole(&o.seconds)},
      {"--join-timeout", whole(&o.join_timeout)},
      {"--concurrency", whole(&o.concurrency)},
      {"--logins", whole(&o.logins)},
      {"--idle-sessions", whole(&o.idle_sessions)},
      {"--idle-seconds", real(&o.idle_seconds)},
      {"--echo-lines", whole(&o.echo_lines)},
      {"--echo-sessions", whole(&o.echo_sessions)},
      {"--echo-rate", real(&o.echo_rate)},
      {"--echo-idle-seconds", real(&o.echo_idle_seconds)},
      {"--members", whole(&o.members)},
      {"--rate", real(&o.rate)},
      {"--posters", whole(&o.posters)},
      {"--fanout-seconds", real(&o.fanout_seconds)},
      {"--drain-seconds", real(&o.drain_seconds)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      std::printf("%s", kUsage);
      std::exit(0);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto flag = flags.find(name);
    if (flag == flags.end()) usage_error("unknown option " + name);
    if (!value) {
      if (i + 1 >= argc) usage_error(name + " needs a value");
      value = argv[++i];
    }
    flag->second(name, *value);
  }
  if (all || (o.scenarios.size() == 1 && o.scenarios[0] == "all"))
    o.scenarios = {"logins", "idle", "echo", "fanout"};
  for (const auto& s : o.scenarios)
    if (s != "logins" && s != "idle" && s != "echo" && s != "fanout")
      usage_error("unknown scenario " + s);
  if ((o.pid != 0) != (o.port != 0)) usage_error("--pid and --port go together");
  if (o.pid == 0 && o.server.empty()) {
    // Beside build/bench/kestro_load sits build/kestro.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) o.server = (self.parent_path().parent_path() / "kestro").string();
  }
  if (o.server_cpus == "none") o.server_cpus.clear();
  if (o.client_cpus == "none") o.client_cpus.clear();
  if (!o.server_cpus.empty() && parse_cpu_list(o.server_cpus).empty())
    usage_error("bad --server-cpus " + o.server_cpus);
  if (o.concurrency < 1 || o.rate <= 0 || o.seconds < 1) usage_error("sizes must be positive");
  return o;
}

std::uint32_t first_address(const Options& o) {
  if (!o.first_addr.empty()) {
    in_addr a{};
    if (::inet_pton(AF_INET, o.first_addr.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
      usage_error("--first-addr must be an address in 127/8");
    return ntohl(a.s_addr);
  }
  if (o.pid == 0) return 0x7f000002;
  // A server already running may remember recent connects from 127.0.x.y.
  std::random_device rd;
  return (127u << 24) | ((1 + rd() % 254) << 16) | 2;
}

void pin_clients(Options& o) {
  if (o.client_cpus.empty()) return;
  const auto cpus = parse_cpu_list(o.client_cpus);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus)
    if (c < CPU_SETSIZE) CPU_SET(c, &set);
  if (cpus.empty() || ::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "kestro_load: cannot pin clients to %s\n", o.client_cpus.c_str());
    o.client_cpus.clear();
  }
}

void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Flood rule of a started server when the echo posts faster than its default of one
// line a second: a bucket this deep never runs dry within one run.
constexpr const char* kFastFlood = "1000000";

bool fast_echo(const Options& o) {
  return o.echo_rate != 1 &&
         std::find(o.scenarios.begin(), o.scenarios.end(), "echo") != o.scenarios.end();
}

// Adds kFastFlood unless the caller set the flood rule with --server-arg.
void loosen_flood_rule(Options& o) {
  for (const auto& a : o.server_args) {
    const auto dashes = std::min(a.find_first_not_of('-'), a.size());
    const auto name = a.substr(dashes);
    if (name.rfind("msg-rate", 0) == 0 || name.rfind("msg-burst", 0) == 0) return;
  }
  for (const char* a : {"-msg-rate", kFastFlood, "-msg-burst", kFastFlood})
    o.server_args.push_back(a);
  std::printf("kestro_load: server started with -msg-rate %s -msg-burst %s for the echo\n",
              kFastFlood, kFastFlood);
}

int run(Options& o) {
  if (o.pid == 0 && fast_echo(o)) loosen_flood_rule(o);
  if (o.pid != 0 && fast_echo(o))
    std::printf(
        "kestro_load: the server's -msg-rate/-msg-burst must allow the echo's pace, "
        "or its lines are refused\n");
  Server server =
      o.pid != 0 ? Server::attach(o.pid, o.port)
                 : Server::start(o.server, o.server_args, o.server_cpus, std::chrono::seconds(15));
  if (server.owned()) g_server_pid = server.pid();
  if (!server.alive()) throw std::runtime_error("no process " + std::to_string(o.pid));
  // After the start: the server keeps the limit and CPUs of the shell, we take ours.
  pin_clients(o);
  raise_fd_limit();
  if (o.threads <= 0) o.threads = std::clamp(cpu_count(), 1, 8);

  SourceAddresses addresses(first_address(o));
  Context ctx{o, server, addresses, g_interrupted};
  ctx.base_fds = count_fds(server.pid()).value_or(0);
  std::printf("kestro_load: server pid %d on 127.0.0.1:%d (%s), CPUs %s, open files %s\n",
              static_cast<int>(server.pid()), server.port(),
              server.owned() ? "started" : "attached", allowed_cpus(server.pid()).c_str(),
              open_file_limit(server.pid()).c_str());
  std::printf("kestro_load: %d client threads on CPUs %s, sources from %s\n", o.threads,
              o.client_cpus.empty() ? "any" : o.client_cpus.c_str(),
              SourceAddresses::text(first_address(o)).c_str());
  std::fflush(stdout);

  for (const auto& s : o.scenarios) {
    bool go = s == "logins" ? run_logins(ctx)
              : s == "idle" ? run_idle(ctx)
              : s == "echo" ? run_echo(ctx)
                            : run_fanout(ctx);
    std::fflush(stdout);
    if (!go) {
      server.stop();
      return g_interrupted ? 130 : 1;
    }
  }
  server.stop();
  g_server_pid = 0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestro_load: %s\n", e.what());
    return 1;
  }
}

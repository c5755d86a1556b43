// What a large ban table costs, for each ban count (default 100 000 and 2 000 000):
//   in process   how long Hub::ban_snapshot holds the hub lock (the saver's share of it
//                per save), how long adding one ban holds it, and how long the rest of a
//                save takes (the text and the write, which the saver runs off the lock);
//                the longest another thread waits for the hub lock while an
//                administrator's /bans and then /unbanall run, beside the longest wait it
//                sees while the same list is built without the hub (the floor: its own
//                scheduling, not the lock);
//   the server   started pinned (taskset -c 4-5) with a ban file of that many bans: how
//                long until it accepts, its peak memory, its idle CPU over a few seconds,
//                the time one SSH login takes (TCP connect to the first shell output, with
//                libssh), and how long it takes to exit after SIGINT.
// Figures only: nothing here passes or fails. Everything it starts is ended by pid.
//
// usage: ban_table [--sizes 100000,2000000] [--server PATH] [--cpus 4-5]
//                  [--idle-seconds 5] [--logins 5] [--snapshots 20]
#include <libssh/libssh.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "chat/admin.h"
#include "chat/hub.h"
#include "core/fs.h"
#include "loadgen/proc.h"
#include "server/bans.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

struct Options {
  std::vector<std::size_t> sizes{100000, 2000000};
  std::string server;
  std::string cpus = "4-5";
  int idle_seconds = 5;
  int logins = 5;
  int snapshots = 20;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ban_table [--sizes N,N] [--server PATH] [--cpus LIST] "
               "[--idle-seconds S] [--logins N] [--snapshots N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  o.server = (fs::path(argv[0]).parent_path() / ".." / "kestro").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--sizes") {
      o.sizes.clear();
      std::stringstream ss(v);
      for (std::string part; std::getline(ss, part, ',');) o.sizes.push_back(std::stoul(part));
    } else if (a == "--server") {
      o.server = v;
    } else if (a == "--cpus") {
      o.cpus = v;
    } else if (a == "--idle-seconds") {
      o.idle_seconds = std::stoi(v);
    } else if (a == "--logins") {
      o.logins = std::stoi(v);
    } else if (a == "--snapshots") {
      o.snapshots = std::stoi(v);
    } else {
      usage();
    }
  }
  return o;
}

double ms_since(Clock::time_point t) {
  return duration<double, std::milli>(Clock::now() - t).count();
}

// n bans on random address keys, ending within the next day or so.
kestro::server::BanMap make_bans(std::size_t n) {
  std::mt19937_64 rng(n);
  const auto now = kestro::core::Clock::system().utc_now();
  kestro::server::BanMap bans;
  char key[32];
  while (bans.size() < n) {
    std::snprintf(key, sizeof key, "%016llx%08llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    bans.emplace(key, now + std::chrono::hours(2) + std::chrono::seconds(rng() % 86400));
  }
  return bans;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// How long some work takes, and the longest wait for the hub lock another thread sees
// meanwhile (it takes the lock back to back through Hub::ban_version): for an
// administrator's line, that wait is what every login and chat line would see.
struct Stall {
  double work_ms = 0, longest_wait_ms = 0;
};

template <class Work>
Stall stall_of(kestro::chat::Hub& hub, Work&& work) {
  std::atomic<bool> started{false}, done{false};
  double longest = 0;
  std::thread probe([&] {
    started = true;
    while (!done) {
      const auto t = Clock::now();
      (void)hub.ban_version();
      longest = std::max(longest, ms_since(t));
    }
  });
  while (!started) std::this_thread::yield();
  const auto t = Clock::now();
  work();
  const double work_ms = ms_since(t);
  done = true;
  probe.join();
  return {work_ms, longest};
}

// The hub lock's hold time: ban_snapshot and the addition of one ban, each timed whole (the
// lock is the bulk of either call).
void in_process(const kestro::server::BanMap& bans, const Options& o) {
  auto hub = kestro::chat::Hub::make(kestro::chat::ChatConfig{});
  auto t = Clock::now();
  hub->load_bans(bans);
  const double load_ms = ms_since(t);
  std::vector<double> snap_ms, add_ms;
  const auto end = kestro::core::Clock::system().utc_now() + std::chrono::hours(1);
  for (int i = 0; i < o.snapshots; ++i) {
    t = Clock::now();
    const auto snap = hub->ban_snapshot();
    snap_ms.push_back(ms_since(t));
    char key[32];
    std::snprintf(key, sizeof key, "%024x", i);
    t = Clock::now();
    hub->load_bans({{key, end}});
    add_ms.push_back(ms_since(t));
  }
  // What the saver then does off the lock, on the blocking pool: the text and the write.
  char tmpl[] = "/tmp/kestro-ban-save-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  t = Clock::now();
  const auto ec = kestro::server::write_ban_file(fs::path(tmpl) / "bans.json", hub->ban_snapshot());
  const double save_ms = ms_since(t);
  std::error_code ignored;
  fs::remove_all(tmpl, ignored);
  if (ec) throw std::runtime_error("save: " + ec.message());
  const Spread s = spread(snap_ms), a = spread(add_ms);
  std::printf("  hub: load_bans %.0f ms\n", load_ms);
  std::printf("  hub lock per ban_snapshot: min %.3f  median %.3f  max %.3f ms (%d runs)\n", s.min,
              s.median, s.max, o.snapshots);
  std::printf("  hub lock per added ban:    min %.3f  median %.3f  max %.3f ms\n", a.min, a.median,
              a.max);
  std::printf("  one save off the lock (text, write, fsyncs): %.0f ms\n", save_ms);

  auto admin = hub->connect("bench-admin", true);
  const auto* h = std::get_if<kestro::chat::SessionHandle>(&admin);
  if (!h) throw std::runtime_error("the administrator was refused");
  const auto print = [](const char* what, const Stall& st) {
    std::printf("  %-34s %5.0f ms; longest wait for the hub lock meanwhile %.1f ms\n", what,
                st.work_ms, st.longest_wait_ms);
  };
  for (int i = 0; i < 3; ++i) {
    print(
        "the /bans list built without the hub", stall_of(*hub, [&] {
          std::vector<std::pair<std::string, kestro::core::UtcTime>> list;
          const auto snap = hub->ban_snapshot();
          snap.table.for_each([&](const kestro::chat::Ban& b) { list.emplace_back(b.key, b.end); });
          std::stable_sort(list.begin(), list.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
          (void)kestro::chat::ban_list_lines(list, snap.at);
        }));
    print("/bans", stall_of(*hub, [&] { (void)hub->input(h->id, "/bans"); }));
  }
  print("/unbanall", stall_of(*hub, [&] { (void)hub->input(h->id, "/unbanall"); }));
}

// One SSH login: TCP connect to the first bytes of the shell, or nothing within the limit.
std::optional<double> login_ms(int port, long limit_s) {
  const auto t = Clock::now();
  ssh_session s = ssh_new();
  if (!s) return std::nullopt;
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "bench");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit_s);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  std::optional<double> result;
  ssh_channel ch = nullptr;
  if (ssh_connect(s) == SSH_OK && ssh_userauth_none(s, nullptr) == SSH_AUTH_SUCCESS &&
      (ch = ssh_channel_new(s)) != nullptr && ssh_channel_open_session(ch) == SSH_OK &&
      ssh_channel_request_shell(ch) == SSH_OK) {
    char buf[4096];
    const auto deadline = t + std::chrono::seconds(limit_s);
    while (Clock::now() < deadline) {
      const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
      if (n > 0) {
        result = ms_since(t);
        break;
      }
      if (n < 0 || ssh_channel_is_eof(ch)) break;
    }
  }
  if (ch) ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  return result;
}

long peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  return -1;
}

void against_server(const kestro::server::BanMap& bans, const Options& o) {
  char tmpl[] = "/tmp/kestro-ban-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  const fs::path file = dir / "bans.json";
  auto rows = kestro::server::ban_file_rows(bans);
  if (kestro::core::write_atomic(file, kestro::server::ban_file_text(rows)))
    throw std::runtime_error("cannot write " + file.string());
  rows.clear();
  std::printf("  ban file: %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);

  auto t = Clock::now();
  auto srv = kestro::load::Server::start(o.server, {"-ban-file", file.string()}, o.cpus,
                                         std::chrono::seconds(300));
  std::printf("  server: accepting after %.2f s, peak RSS %ld MiB\n", ms_since(t) / 1000,
              peak_rss_mib(srv.pid()));

  // Idle: nobody connected, nothing changed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto a = kestro::load::read_cpu(srv.pid());
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const auto b = kestro::load::read_cpu(srv.pid());
  if (a && b)
    std::printf("  idle CPU: %.0f %% of one CPU over %d s\n",
                100 * kestro::load::cpu_between(*a, *b) / o.idle_seconds, o.idle_seconds);

  std::vector<double> logins;
  int failed = 0;
  for (int i = 0; i < o.logins; ++i) {
    if (auto ms = login_ms(srv.port(), 15)) {
      logins.push_back(*ms);
    } else {
      ++failed;
    }
  }
  const Spread l = spread(logins);
  std::printf("  login: min %.1f  median %.1f  max %.1f ms; %d of %d without a shell in 15 s\n",
              l.min, l.median, l.max, failed, o.logins);

  t = Clock::now();
  ::kill(srv.pid(), SIGINT);
  const auto deadline = t + std::chrono::seconds(60);
  while (srv.alive() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (srv.alive()) {
    std::printf("  SIGINT: still running after 60 s\n");
  } else {
    std::printf("  SIGINT: exited after %.2f s (%s)\n", ms_since(t) / 1000,
                srv.exit_text().c_str());
  }
  srv.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse(argc, argv);
  ssh_init();
  for (const std::size_t n : o.sizes) {
    std::printf("%zu bans\n", n);
    std::fflush(stdout);
    const auto bans = make_bans(n);
    in_process(bans, o);
    std::fflush(stdout);
    against_server(bans, o);
    std::fflush(stdout);
  }
  ssh_finalize();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "ban_table: %s\n", e.what());
  return 1;
}

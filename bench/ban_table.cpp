// What a large ban table costs, for each ban count (default 100 000 and 2 000 000):
//   in process   how long Hub::ban_snapshot holds the hub lock (the saver's share of it
//                per save), how long adding one ban holds it, and how long the rest of a
//                save takes (the text and the write, which the saver runs off the lock);
//                the longest another thread waits for the hub lock while an
//                administrator's /bans and then /unbanall run, beside the longest wait it
//                sees while the same list is built without the hub (the floor: its own
//                scheduling, not the lock); the same wait while the sweep removes every
//                ban of a table where all have ended;
//   the server   started pinned (taskset -c 4-5) with a ban file of that many bans: how
//                long until it accepts, its peak memory, its idle CPU over a few seconds,
//                the time one SSH login takes (TCP connect to the first shell output, with
//                libssh), and how long it takes to exit after SIGINT;
//   loop stalls  a second server like it, an administrator session and one echo probe per
//                event loop (sessions go to the loops round robin, so the probe opened
//                as many connections after the administrator as there are loops shares
//                its loop): each probe types a key and waits for its echo, over and over,
//                and the longest gap between two echoes is the longest stall its loop
//                had. Reported for an idle moment, while /bans runs (until its whole
//                reply is read; the reply's drawing falls inside) and while /unbanall
//                runs; with --sweep 1 also across the minute sweep that removes every
//                ban of a table whose bans all end at once (about 70 s more per size).
//                --stalls-only 1 leaves out the two parts above.
// Figures only: nothing here passes or fails. Everything it starts is ended by pid.
//
// usage: ban_table [--sizes 100000,2000000] [--server PATH] [--cpus 4-5]
//                  [--idle-seconds 5] [--logins 5] [--snapshots 20] [--bans-runs 3]
//                  [--sweep 0|1] [--stalls-only 0|1]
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
#include "core/clock.h"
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
  int bans_runs = 3;
  bool sweep = false;
  bool stalls_only = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ban_table [--sizes N,N] [--server PATH] [--cpus LIST] "
               "[--idle-seconds S] [--logins N] [--snapshots N] [--bans-runs N] "
               "[--sweep 0|1] [--stalls-only 0|1]\n");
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
    } else if (a == "--bans-runs") {
      o.bans_runs = std::stoi(v);
    } else if (a == "--sweep") {
      o.sweep = std::stoi(v) != 0;
    } else if (a == "--stalls-only") {
      o.stalls_only = std::stoi(v) != 0;
    } else {
      usage();
    }
  }
  return o;
}

double ms_since(Clock::time_point t) {
  return duration<double, std::milli>(Clock::now() - t).count();
}

// n bans on random address keys, ending within the next day or so; with `ending_in`, all
// of them within a few seconds after that.
kestro::server::BanMap make_bans(std::size_t n,
                                 std::optional<std::chrono::seconds> ending_in = std::nullopt) {
  std::mt19937_64 rng(n);
  const auto now = kestro::core::Clock::system().utc_now();
  kestro::server::BanMap bans;
  char key[32];
  while (bans.size() < n) {
    std::snprintf(key, sizeof key, "%016llx%08llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    const auto end = ending_in ? now + *ending_in + std::chrono::seconds(rng() % 5)
                               : now + std::chrono::hours(2) + std::chrono::seconds(rng() % 86400);
    bans.emplace(key, end);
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
    print("the /bans list built without the hub", stall_of(*hub, [&] {
            std::vector<std::pair<std::string_view, kestro::core::UtcTime>> list;
            const auto snap = hub->ban_snapshot();
            snap.table.for_each(
                [&](const kestro::chat::BanView& b) { list.emplace_back(b.key, b.end); });
            std::stable_sort(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
            (void)kestro::chat::ban_list_lines(list, snap.at);
          }));
    print("/bans", stall_of(*hub, [&] { (void)hub->input(h->id, "/bans"); }));
  }
  print("/unbanall", stall_of(*hub, [&] { (void)hub->input(h->id, "/unbanall"); }));

  // The minute sweep once every ban has ended: a hub of its own, on a clock moved past
  // them all.
  kestro::core::ManualClock clock;
  clock.set_utc(kestro::core::Clock::system().utc_now());
  auto swept = kestro::chat::Hub::make(kestro::chat::ChatConfig{}, clock);
  swept->load_bans(bans);
  clock.set_utc(clock.utc_now() + std::chrono::hours(48));
  print("the sweep, every ban ended", stall_of(*swept, [&] { swept->sweep(); }));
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

// ---- loop stalls ----

// A key made for the run, and its line for the admin keys file.
struct AdminKey {
  ssh_key key = nullptr;
  std::string line;
  AdminKey() {
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
      throw std::runtime_error("cannot make a key");
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK)
      throw std::runtime_error("cannot export a key");
    line = std::string("ssh-ed25519 ") + b64 + " bench\n";
    ssh_string_free_char(b64);
  }
  AdminKey(const AdminKey&) = delete;
  AdminKey& operator=(const AdminKey&) = delete;
  ~AdminKey() { ssh_key_free(key); }
};

// One libssh client with a shell channel, used by one thread at a time.
class Client {
 public:
  // Logs in as `user` (with `key` when given) and opens a shell; with a dumb pty when
  // `pty`, so the plain front end echoes what is typed. Throws when it cannot.
  Client(int port, const char* user, ssh_key key, bool pty) : s_(ssh_new()) {
    if (!s_) throw std::runtime_error("ssh_new failed");
    const int no = 0;
    const long limit_s = 30;
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_USER, user);
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &limit_s);
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    const bool authed =
        ssh_connect(s_) == SSH_OK && (key ? ssh_userauth_publickey(s_, nullptr, key)
                                          : ssh_userauth_none(s_, nullptr)) == SSH_AUTH_SUCCESS;
    if (!authed || !(ch_ = ssh_channel_new(s_)) || ssh_channel_open_session(ch_) != SSH_OK ||
        (pty && ssh_channel_request_pty_size(ch_, "dumb", 80, 24) != SSH_OK) ||
        ssh_channel_request_shell(ch_) != SSH_OK) {
      const std::string why = ssh_get_error(s_);
      close();
      throw std::runtime_error(std::string("login as ") + user + ": " + why);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  void write(std::string_view bytes) {
    if (ssh_channel_write(ch_, bytes.data(), static_cast<uint32_t>(bytes.size())) < 0)
      throw std::runtime_error("write failed");
  }
  // Appends what arrives within timeout_ms to `out`; how much, 0 on a timeout.
  std::size_t read(std::string& out, int timeout_ms) {
    char buf[65536];
    const int n = ssh_channel_read_timeout(ch_, buf, sizeof buf, 0, timeout_ms);
    if (n < 0 || (n == 0 && ssh_channel_is_eof(ch_))) throw std::runtime_error("session ended");
    out.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  // Reads until nothing comes for `quiet`.
  void drain(int quiet_ms) {
    std::string sink;
    while (read(sink, quiet_ms) > 0) sink.clear();
  }

 private:
  void close() {
    if (ch_) ssh_channel_free(ch_);
    ch_ = nullptr;
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  ssh_session s_;
  ssh_channel ch_ = nullptr;
};

// Types a key and erases it, over and over, waiting for each echo; the loop that runs the
// session cannot echo while it is stalled, so the longest gap between echoes is its
// longest stall (plus one loopback round trip, tens of microseconds).
class Probe {
 public:
  explicit Probe(int port) : client_(port, "probe", nullptr, true) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (thread_.joinable()) stop();
  }
  Client& client() { return client_; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    done_ = true;
    thread_.join();
  }
  // After stop: the longest gap between two echoes that overlaps [from, to], or with
  // `within`, that lies inside it.
  double longest_gap_ms(Clock::time_point from, Clock::time_point to, bool within = false) const {
    double longest = 0;
    for (std::size_t i = 1; i < echoes_.size(); ++i)
      if (within ? echoes_[i - 1] >= from && echoes_[i] <= to
                 : echoes_[i] >= from && echoes_[i - 1] <= to)
        longest =
            std::max(longest, duration<double, std::milli>(echoes_[i] - echoes_[i - 1]).count());
    return longest;
  }
  bool failed() const { return failed_; }

 private:
  void run() try {
    bool erase = false;
    std::string got;
    while (!done_) {
      client_.write(erase ? "\x7f" : "x");
      const std::string_view want = erase ? "\b \b" : "x";
      got.clear();
      while (!done_ && !std::string_view(got).ends_with(want)) client_.read(got, 100);
      echoes_.push_back(Clock::now());
      erase = !erase;
    }
  } catch (const std::exception&) {
    failed_ = true;
  }

  Client client_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool failed_ = false;
  std::vector<Clock::time_point> echoes_;
};

// A line sent and its answer: when the first byte came, and the last one before a
// silence of `quiet_ms`.
struct Answer {
  Clock::time_point sent, first, last;
  std::size_t bytes = 0;
};

Answer ask(Client& c, std::string_view line, int quiet_ms, std::chrono::seconds limit) {
  Answer a;
  std::string got;
  a.sent = Clock::now();
  c.write(line);
  while (Clock::now() - a.sent < limit)
    if (c.read(got, 100) > 0) break;
  if (got.empty()) throw std::runtime_error("no answer to " + std::string(line));
  a.first = a.last = Clock::now();
  a.bytes = got.size();
  for (std::string chunk; c.read(chunk, quiet_ms) > 0; chunk.clear()) {
    a.last = Clock::now();
    a.bytes += chunk.size();
  }
  return a;
}

// How many event loops the server runs: one per CPU it may use.
std::size_t loop_count(pid_t pid) {
  return std::max<std::size_t>(
      1, kestro::load::parse_cpu_list(kestro::load::allowed_cpus(pid)).size());
}

std::string write_ban_file(const fs::path& dir, const kestro::server::BanMap& bans) {
  const fs::path file = dir / "bans.json";
  if (kestro::core::write_atomic(
          file, kestro::server::ban_file_text(kestro::server::ban_file_rows(bans))))
    throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

// The longest echo gap each probe saw in [from, to]: the administrator's loop, and the
// longest of the others.
struct Gaps {
  double own = 0, others = 0;
};

Gaps gaps(const std::vector<std::unique_ptr<Probe>>& probes, Clock::time_point from,
          Clock::time_point to, bool within = false) {
  Gaps g;
  g.own = probes.back()->longest_gap_ms(from, to, within);
  for (std::size_t i = 0; i + 1 < probes.size(); ++i)
    g.others = std::max(g.others, probes[i]->longest_gap_ms(from, to, within));
  return g;
}

void loop_stalls(const kestro::server::BanMap& bans, const Options& o) {
  char tmpl[] = "/tmp/kestro-ban-stall-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  const AdminKey admin_key;
  const fs::path keys = dir / "admin_keys";
  if (kestro::core::write_atomic(keys, admin_key.line))
    throw std::runtime_error("cannot write " + keys.string());
  auto srv = kestro::load::Server::start(
      o.server, {"-ban-file", write_ban_file(dir, bans), "-admin-keys", keys.string()}, o.cpus,
      std::chrono::seconds(300));

  // Connections go to the loops in turn: the probe opened `loops` connections after the
  // administrator's shares its loop, the others cover the rest.
  auto admin = std::make_unique<Client>(srv.port(), "admin", admin_key.key, false);
  std::vector<std::unique_ptr<Probe>> probes;
  for (std::size_t i = 0; i < loop_count(srv.pid()); ++i)
    probes.push_back(std::make_unique<Probe>(srv.port()));
  admin->drain(500);
  for (auto& p : probes) p->client().drain(300);
  for (auto& p : probes) p->start();
  // Nothing asked yet: the gaps this machine gives anyway, for scale.
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle_to = Clock::now();

  std::vector<Answer> lists;
  for (int i = 0; i < o.bans_runs; ++i)
    lists.push_back(ask(*admin, "/bans\n", 1000, std::chrono::seconds(120)));
  const Answer cleared = ask(*admin, "/unbanall\n", 300, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& p : probes) p->stop();
  for (auto& p : probes)
    if (p->failed()) std::printf("  (a probe's session ended early)\n");

  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return duration<double, std::milli>(b - a).count();
  };
  // The plain front end formats the whole reply before its first byte leaves, so the
  // drawing falls inside the window too: with the list built off the loop, the gap on
  // the administrator's loop is the drawing alone.
  std::printf(
      "  longest echo gap on the administrator's loop / on the other loops (%zu loops), from "
      "the line sent to the whole reply read:\n",
      probes.size());
  const Gaps idle = gaps(probes, idle_from, idle_to, true);
  std::printf("    idle 2 s   %8.1f / %6.1f ms\n", idle.own, idle.others);
  for (const Answer& a : lists) {
    const Gaps g = gaps(probes, a.sent, a.last);
    std::printf("    /bans      %8.1f / %6.1f ms (first byte after %.0f ms, %.1f MB in %.0f ms)\n",
                g.own, g.others, ms(a.sent, a.first), static_cast<double>(a.bytes) / 1e6,
                ms(a.sent, a.last));
  }
  const Gaps g = gaps(probes, cleared.sent, cleared.last + std::chrono::milliseconds(200));
  std::printf("    /unbanall  %8.1f / %6.1f ms (reply after %.1f ms; window to 200 ms after it)\n",
              g.own, g.others, ms(cleared.sent, cleared.first));
  // Gone before the server stops, so its drain does not wait for them.
  probes.clear();
  admin.reset();
  srv.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The minute sweep with every ban ending at once: a server whose bans all end 40 to 45 s
// after they are made; its first sweep (at start) finds none ended, the second one,
// 60 s later, removes them all. Every loop has a probe; the longest echo gap around that
// second sweep is set beside the longest one before it.
void sweep_stall(std::size_t n, const Options& o) {
  char tmpl[] = "/tmp/kestro-ban-sweep-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  const std::string file = write_ban_file(dir, make_bans(n, std::chrono::seconds(40)));
  auto srv =
      kestro::load::Server::start(o.server, {"-ban-file", file}, o.cpus, std::chrono::seconds(300));
  const auto started = Clock::now();  // the first sweep ran just before it accepted
  std::vector<std::unique_ptr<Probe>> probes;
  for (std::size_t i = 0; i < loop_count(srv.pid()); ++i)
    probes.push_back(std::make_unique<Probe>(srv.port()));
  for (auto& p : probes) p->client().drain(300);
  for (auto& p : probes) p->start();
  const auto sweep_at = started + std::chrono::seconds(60);
  std::this_thread::sleep_until(sweep_at + std::chrono::seconds(12));
  for (auto& p : probes) p->stop();
  double before = 0;
  std::string around;  // per probe, in the order opened
  for (auto& p : probes) {
    before = std::max(before, p->longest_gap_ms(started, sweep_at - std::chrono::seconds(8), true));
    char one[32];
    std::snprintf(
        one, sizeof one, "%s%.1f", around.empty() ? "" : ", ",
        p->longest_gap_ms(sweep_at - std::chrono::seconds(5), sweep_at + std::chrono::seconds(12)));
    around += one;
  }
  std::printf(
      "  sweep of %zu ended bans: longest echo gap around it, per loop: %s ms; on any loop "
      "before it %.1f ms\n",
      n, around.c_str(), before);
  probes.clear();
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
    if (!o.stalls_only) {
      in_process(bans, o);
      std::fflush(stdout);
      against_server(bans, o);
      std::fflush(stdout);
    }
    loop_stalls(bans, o);
    std::fflush(stdout);
    if (o.sweep) {
      sweep_stall(n, o);
      std::fflush(stdout);
    }
  }
  ssh_finalize();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "ban_table: %s\n", e.what());
  return 1;
}

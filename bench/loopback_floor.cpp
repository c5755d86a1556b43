// The kernel's share of one delivered line, with nothing of ours around it: a sender
// pinned to one CPU writes a small record to each of N loopback TCP peers, which a reader
// process on other CPUs drains. On loopback the peers' receive work is charged to the
// sender, as it is to the server under kestro_load. Two forms, alternated over passes:
//   direct     one send() per record to the TCP socket;
//   socketpair the record goes through a socketpair first (send, recv, then send to TCP),
//              the hop every line takes from libssh's end to the connection's socket.
// The figure is the sender's CPU time per record, from /proc/self/schedstat.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int peers = 1000;
  int rounds = 50;
  int bytes = 150;  // about one encrypted chat line
  int passes = 3;
  int sender_cpu = -1;
  int reader_first = -1, reader_last = -1;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: loopback_floor [--peers N] [--rounds R] [--bytes B] [--passes P]\n"
               "  sender on CPU 4 and readers on CPUs 0-3 where there are 8 or more CPUs\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const int v = std::atoi(argv[++i]);
    if (v <= 0) usage();
    if (a == "--peers")
      o.peers = v;
    else if (a == "--rounds")
      o.rounds = v;
    else if (a == "--bytes")
      o.bytes = std::min(v, 4096);
    else if (a == "--passes")
      o.passes = v;
    else
      usage();
  }
  if (std::thread::hardware_concurrency() >= 8) {
    o.sender_cpu = 4;
    o.reader_first = 0;
    o.reader_last = 3;
  }
  return o;
}

void pin(int first, int last) {
  if (first < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

double cpu_seconds() {
  std::ifstream in("/proc/self/schedstat");
  double ns = 0;
  if (in >> ns) return ns / 1e9;
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The reader process: connects every peer, then reads whatever arrives until killed.
[[noreturn]] void run_readers(const sockaddr_in& at, const Options& o) {
  pin(o.reader_first, o.reader_last);
  const int ep = epoll_create1(0);
  for (int i = 0; i < o.peers; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) _exit(1);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
  }
  const int threads = o.reader_first < 0 ? 2 : o.reader_last - o.reader_first + 1;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([ep] {
      std::array<char, 65536> buf;
      std::array<epoll_event, 64> ev;
      for (;;) {
        const int k = epoll_wait(ep, ev.data(), static_cast<int>(ev.size()), -1);
        for (int i = 0; i < k; ++i)
          if (read(ev[i].data.fd, buf.data(), buf.size()) <= 0) _exit(0);
      }
    });
  for (auto& t : pool) t.join();
  _exit(0);
}

struct Peer {
  int tcp = -1;
  int ours = -1, libssh = -1;  // the socketpair: libssh's end and the pump's
};

double pass(std::vector<Peer>& peers, const Options& o, bool hop) {
  std::vector<char> record(static_cast<std::size_t>(o.bytes), 'x');
  std::array<char, 4096> moved;
  const double before = cpu_seconds();
  for (int r = 0; r < o.rounds; ++r) {
    for (auto& p : peers) {
      if (!hop) {
        send(p.tcp, record.data(), record.size(), MSG_NOSIGNAL);
        continue;
      }
      send(p.libssh, record.data(), record.size(), MSG_NOSIGNAL);
      const ssize_t n = recv(p.ours, moved.data(), moved.size(), 0);
      if (n > 0) send(p.tcp, moved.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    // A room posts a line now and then, not back to back: let the peers drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return (cpu_seconds() - before) / (static_cast<double>(o.rounds) * peers.size());
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse(argc, argv);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  check(listener >= 0, "socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0, "bind");
  check(listen(listener, 4096) == 0, "listen");
  socklen_t len = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);

  const pid_t readers = fork();
  check(readers >= 0, "fork");
  if (readers == 0) run_readers(at, o);

  pin(o.sender_cpu, o.sender_cpu);
  std::vector<Peer> peers(static_cast<std::size_t>(o.peers));
  const int one = 1;
  for (auto& p : peers) {
    p.tcp = accept(listener, nullptr, nullptr);
    check(p.tcp >= 0, "accept");
    setsockopt(p.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    p.ours = pair[0];
    p.libssh = pair[1];
  }

  std::printf("loopback_floor: %d peers, %d rounds of %d-byte records, sender CPU %s\n", o.peers,
              o.rounds, o.bytes, o.sender_cpu < 0 ? "any" : std::to_string(o.sender_cpu).c_str());
  double direct_sum = 0, hop_sum = 0;
  for (int i = 0; i < o.passes; ++i) {
    const double direct = pass(peers, o, false);
    const double hop = pass(peers, o, true);
    direct_sum += direct;
    hop_sum += hop;
    std::printf("  pass %d: direct %.2f us, through a socketpair %.2f us per record\n", i + 1,
                direct * 1e6, hop * 1e6);
  }
  std::printf("  mean: direct %.2f us, through a socketpair %.2f us (the hop: %.2f us)\n",
              direct_sum / o.passes * 1e6, hop_sum / o.passes * 1e6,
              (hop_sum - direct_sum) / o.passes * 1e6);
  kill(readers, SIGKILL);
  waitpid(readers, nullptr, 0);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "loopback_floor: %s\n", e.what());
  return 1;
}

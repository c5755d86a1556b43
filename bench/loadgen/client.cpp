// The session state machine and the worker loop behind Swarm. Each libssh session is
// touched by one worker thread only; the main thread sees atomic counters while the
// workers run and the sample vectors after they have been joined.
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_message_reply_default
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kestro::load {

// Reads CLOCK_MONOTONIC in nanoseconds. Posts carry this value as their send time and receivers
// subtract it from their own reading, which works across worker threads because they all share one
// process clock.
std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

SourceAddresses::SourceAddresses(std::uint32_t first) : addr_(first) {}

std::uint32_t SourceAddresses::next() {
  if (used_ == kPerAddress) {
    ++addr_;
    used_ = 0;
  }
  while ((addr_ & 0xff) == 0 || (addr_ & 0xff) == 0xff) ++addr_;
  if ((addr_ >> 24) != 127) throw std::runtime_error("out of 127/8 source addresses");
  ++used_;
  return addr_;
}

// Takes a host-order address, so it converts to network order before inet_ntop.
std::string SourceAddresses::text(std::uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(addr)};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

namespace {

// 5 ms. Join timeouts, new connects and handshake retries are checked no more often than this.
constexpr std::int64_t kTickNs = 5'000'000;  // the loop looks at deadlines this often
constexpr std::size_t kMaxLine = 64 * 1024;  // a longer "line" is dropped unread

// The order matters: in_handshake treats everything from Kex to Shell as one range.
enum class State { Pending, Tcp, Kex, Auth, Channel, Shell, Joining, Joined, Done };

// Sessions live behind unique_ptr, so their addresses stay fixed. Both the epoll data pointer and
// the libssh callback userdata point at the Session itself.
struct Session {
  int index = 0;
  std::uint32_t source = 0;
  State state = State::Pending;
  int fd = -1;  // ours until handed to libssh with SSH_OPTIONS_FD
  ssh_session ssh = nullptr;
  ssh_channel channel = nullptr;
  ssh_callbacks_struct callbacks{};
  std::int64_t started_ns = 0;
  std::string in;               // bytes of an unfinished line
  std::string out;              // post bytes libssh did not take yet
  std::int64_t next_post = -1;  // global post index this poster writes next; -1: none
  bool awaiting = false;        // back to back: our last post has not come back yet
  std::int64_t posted_ns = 0;   // when we wrote our last post
  std::int64_t keepalives = 0;
  std::uint32_t watched = 0;  // epoll events registered for fd; 0: not registered
};

// Counts each global request the server sends (its keep-alives) and answers it with libssh's
// default reply.
void on_global_request(ssh_session, ssh_message message, void* userdata) {
  if (ssh_message_type(message) == SSH_REQUEST_GLOBAL)
    ++static_cast<Session*>(userdata)->keepalives;
  ssh_message_reply_default(message);
}

bool in_handshake(State s) { return s >= State::Kex && s <= State::Shell; }

// Reads the decimal number at text[pos...], advancing pos; -1 when there is none.
std::int64_t number_at(std::string_view text, std::size_t& pos) {
  // Starting at -1 tells "no digits" apart from a real 0. With "12x", pos moves past "12", the
  // result is 12, and pos stops at 'x'.
  std::int64_t v = -1;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = (v < 0 ? 0 : v * 10) + (text[pos] - '0');
    ++pos;
  }
  return v;
}

// Negative spans count as 0 and large ones are capped at UINT32_MAX microseconds, about 71
// minutes.
std::uint32_t clamp_us(std::int64_t ns) {
  if (ns < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ns / 1000, UINT32_MAX));
}

}  // namespace

// One instance is shared by every worker of a Swarm. handshaking caps concurrent handshakes across
// all workers, not per worker.
struct SwarmShared {
  std::atomic<bool> stop{false};
  std::atomic<int> handshaking{0};
  std::atomic<std::int64_t> post_start{0};  // 0: not posting (yet)
  std::atomic<std::int64_t> post_end{0};
};

// Owns a share of the sessions and drives them from a single thread through one epoll set.
class Worker {
 public:
  Worker(const SwarmConfig& config, SwarmShared& shared) : config_(config), shared_(shared) {}

  void add(int index, std::uint32_t source) {
    auto s = std::make_unique<Session>();
    s->index = index;
    s->source = source;
    // The lowest indexes are the posters, and poster i writes global post i first.
    if (index < config_.posters) s->next_post = index;
    sessions_.push_back(std::move(s));
  }

  void run();

  // Live counters, read by the main thread.
  std::atomic<std::int64_t> joined{0}, failed{0}, dropped{0}, posts{0}, received{0}, own{0},
      refused{0};
  // This worker's part of the shared handshake count, exposed for progress reports.
  std::atomic<int> handshaking{0};
  // Written only by this worker's thread. Read by the main thread only after the thread has been
  // joined.
  Results results;

 private:
  void start_next(std::int64_t now);
  void finish_tcp(Session& s);
  void advance(Session& s);
  void read_channel(Session& s);
  void on_line(Session& s, std::string_view line, std::int64_t now);
  std::int64_t due(const Session& s, std::int64_t start) const;  // when s posts next
  void post_due(Session& s, std::int64_t now);
  void flush_out(Session& s);
  void joined_now(Session& s);
  void fail(Session& s, const std::string& reason, const std::string& detail);
  void end_handshake(Session& s);
  void close(Session& s);
  void watch(Session& s);
  void tick(std::int64_t now);
  std::int64_t post_all(std::int64_t now);

  const SwarmConfig& config_;
  SwarmShared& shared_;
  // Sessions are never removed, so a Session closed earlier in the same epoll batch is still valid
  // memory when a later event refers to it.
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<Session*> posters_;
  // Sessions start strictly in index order.
  std::size_t next_start_ = 0;
  int epoll_ = -1;
};

// Reserves a handshake slot before starting each session. With concurrency 50, the fetch_add that
// returns 50 is undone and starting pauses until a slot frees up. A failure inside the loop
// releases its slot through fail, because the state is already Tcp.
void Worker::start_next(std::int64_t now) {
  while (next_start_ < sessions_.size()) {
    if (shared_.handshaking.fetch_add(1) >= config_.concurrency) {
      shared_.handshaking.fetch_sub(1);
      return;
    }
    ++handshaking;
    Session& s = *sessions_[next_start_++];
    s.started_ns = now;
    s.state = State::Tcp;
    // The socket is non-blocking, so connect normally returns EINPROGRESS. Completion shows up as
    // EPOLLOUT, which watch requests while the state is Tcp.
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      fail(s, "tcp", std::string("socket: ") + std::strerror(errno));
      continue;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(s.source);
    // Binding the source address before connecting gives the session its own 127/8 source; the
    // kernel picks the port.
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      fail(s, "tcp", std::string("bind: ") + std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(config_.port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
      fail(s, "tcp", std::string("connect: ") + std::strerror(errno));
      continue;
    }
  }
}

// Runs on the first epoll event of a connecting socket. SO_ERROR holds the outcome of the
// non-blocking connect.
void Worker::finish_tcp(Session& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    fail(s, "tcp", std::string("connect: ") + std::strerror(err));
    return;
  }
  s.ssh = ssh_new();
  if (!s.ssh) {
    fail(s, "kex", "ssh_new");
    return;
  }
  int no = 0;
  socket_t fd = s.fd;
  ssh_options_set(s.ssh, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s.ssh, SSH_OPTIONS_PORT, &config_.port);
  ssh_options_set(s.ssh, SSH_OPTIONS_USER, "guest");
  // Stops libssh from reading the user's ssh configuration files.
  ssh_options_set(s.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh uses the already connected socket. From here on the descriptor belongs to libssh (see
  // close).
  ssh_options_set(s.ssh, SSH_OPTIONS_FD, &fd);
  s.callbacks.userdata = &s;
  s.callbacks.global_request_function = on_global_request;
  // Required before ssh_set_callbacks, since it fills in the struct's size field.
  ssh_callbacks_init(&s.callbacks);
  ssh_set_callbacks(s.ssh, &s.callbacks);
  // In non-blocking mode, each handshake call returns "again" instead of waiting.
  ssh_set_blocking(s.ssh, 0);
  s.state = State::Kex;
  // Starts the key exchange right away; tick and epoll events repeat the call later.
  advance(s);
}

// Repeats the pending libssh call of the handshake; libssh answers "again" until the
// server's reply has arrived.
void Worker::advance(Session& s) {
  // Each step that succeeds falls through into the next, so one call can carry a session from Kex
  // to Joining.
  if (s.state == State::Kex) {
    int rc = ssh_connect(s.ssh);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail(s, "kex", ssh_get_error(s.ssh));
    s.state = State::Auth;
  }
  if (s.state == State::Auth) {
    int rc = ssh_userauth_none(s.ssh, nullptr);
    if (rc == SSH_AUTH_AGAIN) return;
    if (rc != SSH_AUTH_SUCCESS) return fail(s, "auth", ssh_get_error(s.ssh));
    s.channel = ssh_channel_new(s.ssh);
    if (!s.channel) return fail(s, "channel", ssh_get_error(s.ssh));
    s.state = State::Channel;
  }
  if (s.state == State::Channel) {
    int rc = ssh_channel_open_session(s.channel);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail(s, "channel", ssh_get_error(s.ssh));
    s.state = State::Shell;
  }
  if (s.state == State::Shell) {
    int rc = ssh_channel_request_shell(s.channel);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) return fail(s, "shell", ssh_get_error(s.ssh));
    s.state = State::Joining;
  }
  // Once the shell is open, the session reads its output while waiting for the join line.
  if (s.state == State::Joining || s.state == State::Joined) read_channel(s);
}

// Reads until libssh has nothing more and splits the data on '\n'. A line split across reads is
// assembled in s.in. A complete line with nothing buffered is passed without copying.
void Worker::read_channel(Session& s) {
  char buf[16384];
  for (;;) {
    int n = ssh_channel_read_nonblocking(s.channel, buf, sizeof buf, 0);
    if (n > 0) {
      const std::int64_t now = now_ns();
      std::size_t start = 0;
      for (int i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        std::string_view piece(buf + start, static_cast<std::size_t>(i) - start);
        if (s.in.empty()) {
          on_line(s, piece, now);
        } else {
          s.in.append(piece);
          on_line(s, s.in, now);
          s.in.clear();
        }
        start = static_cast<std::size_t>(i) + 1;
        // A line can close the session (rejection, a join with leave_when_joined), so the channel
        // must not be touched again.
        if (s.state == State::Done) return;
      }
      // Keeps the unfinished tail for the next read. Beyond kMaxLine the buffer is emptied.
      s.in.append(buf + start, static_cast<std::size_t>(n) - start);
      if (s.in.size() > kMaxLine) s.in.clear();
      continue;
    }
    // No data but the channel is still open: nothing more to read for now.
    if (n == 0 && !ssh_channel_is_eof(s.channel) && ssh_channel_is_open(s.channel) &&
        ssh_is_connected(s.ssh))
      break;
    // End of data, closed channel or a broken connection.
    if (s.state == State::Joined) {
      ++dropped;
      close(s);
    } else {
      fail(s, "closed", n < 0 ? ssh_get_error(s.ssh) : "channel closed before joining");
    }
    return;
  }
  // Also tries to write post bytes that are waiting, each time the socket is serviced.
  flush_out(s);
}

// Before joining, only the rejection and join markers matter. After joining, a line counts as a
// delivery only when it holds the tag.
void Worker::on_line(Session& s, std::string_view line, std::int64_t now) {
  if (s.state == State::Joining) {
    if (line.find("Sorry: ") != std::string_view::npos)
      return fail(s, "rejected", std::string(line));
    if (line.find("Now in #") != std::string_view::npos) return joined_now(s);
    return;
  }
  const std::size_t at = line.find(config_.tag);
  if (at == std::string_view::npos) {
    // A line that matches this marker counts as a refused post, and the first one is kept as a
    // sample.
    if (line.find("] ! ") != std::string_view::npos) {
      if (results.error_lines++ == 0) results.error_sample = std::string(line);
      ++refused;
      s.awaiting = false;  // a refused post never comes back
    }
    return;
  }
  // tag p<poster> s<post> t<send ns>
  std::size_t pos = at + config_.tag.size();
  // Parses "p<poster>s<post>t<ns>" after the tag. For example, "p3s42t900000000" received at
  // 901500000 ns gives poster 3 and a latency of 1500 µs. The post index is checked for presence
  // but not used.
  if (pos >= line.size() || line[pos] != 'p') return;
  ++pos;
  const std::int64_t poster = number_at(line, pos);
  if (pos >= line.size() || line[pos] != 's') return;
  ++pos;
  if (number_at(line, pos) < 0 || pos >= line.size() || line[pos] != 't') return;
  ++pos;
  const std::int64_t sent = number_at(line, pos);
  if (poster < 0 || sent < 0) return;
  const std::uint32_t us = clamp_us(now - sent);
  results.all_us.push_back(us);
  ++received;
  // Our own line coming back gives the round-trip figure and lets a back-to-back poster post
  // again.
  if (poster == s.index) {
    results.own_us.push_back(us);
    ++own;
    s.awaiting = false;
  }
}

// Join time runs from the start of the TCP connect. end_handshake must run while the state is
// still Joining, because it ignores Joined sessions.
void Worker::joined_now(Session& s) {
  results.join_us.push_back(clamp_us(now_ns() - s.started_ns));
  end_handshake(s);
  ++joined;
  if (config_.leave_when_joined) {
    close(s);
    return;
  }
  s.state = State::Joined;
}

// Back to back, a post is due at once unless one is still out. In that case it is due lost_after
// milliseconds after the last post, when that post is given up on. Otherwise post k is due at
// start + k/rate seconds; at rate 20, post 45 is due 2.25 s in.
std::int64_t Worker::due(const Session& s, std::int64_t start) const {
  if (config_.back_to_back)
    return s.awaiting ? s.posted_ns + config_.lost_after.count() * 1'000'000 : start;
  return start + static_cast<std::int64_t>(static_cast<double>(s.next_post) * 1e9 / config_.rate);
}

void Worker::post_due(Session& s, std::int64_t now) {
  const std::int64_t start = shared_.post_start.load(std::memory_order_relaxed);
  if (s.next_post < 0 || start == 0 || s.state != State::Joined) return;
  const std::int64_t at = due(s, start);
  if (now < at) return;
  // Back to back, a post is due at once and only the end of posting stops it.
  const std::int64_t when = config_.back_to_back ? now : at;
  if (when >= shared_.post_end.load(std::memory_order_relaxed) ||
      s.next_post >= config_.max_posts) {
    // -1 retires the poster for the rest of the run.
    s.next_post = -1;
    return;
  }
  char text[128];
  const int n =
      std::snprintf(text, sizeof text, "%sp%ds%lldt%lld\n", config_.tag.c_str(), s.index,
                    static_cast<long long>(s.next_post), static_cast<long long>(now_ns()));
  s.out.append(text, static_cast<std::size_t>(n));
  // Posters step by the poster count: with 3 posters, poster 1 writes posts 1, 4, 7 and so on.
  s.next_post += config_.posters;
  s.awaiting = config_.back_to_back;
  s.posted_ns = now;
  ++posts;
  flush_out(s);
}

// The channel may accept only part of the bytes. The rest stays in s.out, and watch keeps EPOLLOUT
// set until it has been written.
void Worker::flush_out(Session& s) {
  if (s.out.empty() || s.state != State::Joined) return;
  int n = ssh_channel_write(s.channel, s.out.data(), static_cast<std::uint32_t>(s.out.size()));
  if (n == SSH_ERROR) {
    ++dropped;
    close(s);
    return;
  }
  s.out.erase(0, static_cast<std::size_t>(n));
}

// Counts the failure under its reason and releases the handshake slot if the session held one.
void Worker::fail(Session& s, const std::string& reason, const std::string& detail) {
  ++results.failures[reason];
  results.failure_sample.emplace(reason, detail);
  end_handshake(s);
  ++failed;
  close(s);
}

// Only sessions in Tcp through Joining hold a slot. A session leaves those states after this call,
// so each slot is released only once.
void Worker::end_handshake(Session& s) {
  if (s.state == State::Pending || s.state == State::Joined || s.state == State::Done) return;
  shared_.handshaking.fetch_sub(1);
  --handshaking;
}

void Worker::close(Session& s) {
  // libssh may have closed the descriptor already (it does on socket errors): then the
  // number may belong to another worker's socket, which is not in our epoll set.
  if (s.watched != 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
  // Cleared so that watch would add the descriptor again instead of modifying it.
  s.watched = 0;
  // Once handed over, the descriptor is libssh's: it closes it on a socket error or in
  // ssh_free, exactly once. ssh_disconnect would forget it without closing it, leaving
  // nobody who can tell whether it is still open; so no ssh_disconnect.
  if (s.ssh) {
    ssh_free(s.ssh);
  } else if (s.fd >= 0) {
    ::close(s.fd);
  }
  s.ssh = nullptr;
  s.channel = nullptr;
  s.fd = -1;
  // Done sessions are skipped by tick, by run's event handling and by the final cleanup.
  s.state = State::Done;
}

// Always wants input. It wants output too while connecting, while post bytes wait, or while libssh
// holds unsent data. epoll_ctl is called only when that set changes.
void Worker::watch(Session& s) {
  std::uint32_t want = EPOLLIN;
  if (s.state == State::Tcp || !s.out.empty() ||
      (s.ssh && (ssh_get_poll_flags(s.ssh) & SSH_WRITE_PENDING) != 0))
    want |= EPOLLOUT;
  if (want == s.watched) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &s;
  ::epoll_ctl(epoll_, s.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd, &ev);
  s.watched = want;
}

// Every tick: start sessions, end the ones that took too long to join, and repeat the
// pending handshake call (libssh may hold a reply it has already read).
void Worker::tick(std::int64_t now) {
  start_next(now);
  // A session that is neither Pending, Joined nor Done and started before this point has exceeded
  // join_timeout seconds.
  const std::int64_t too_old = now - config_.join_timeout.count() * 1'000'000'000;
  for (auto& p : sessions_) {
    Session& s = *p;
    if (s.state == State::Pending || s.state == State::Done || s.state == State::Joined) continue;
    if (s.started_ns < too_old) {
      fail(s, "timeout", "not joined in time");
      continue;
    }
    // Joining sessions are not repeated here; they advance on read events.
    if (in_handshake(s.state)) advance(s);
    if (s.state != State::Done) watch(s);
  }
}

// Writes the posts that are due; returns when the next one is.
std::int64_t Worker::post_all(std::int64_t now) {
  // INT64_MAX means nothing is due, so the wait is bounded by the tick alone.
  std::int64_t next = INT64_MAX;
  const std::int64_t start = shared_.post_start.load(std::memory_order_relaxed);
  if (start == 0) return next;
  for (Session* s : posters_) {
    post_due(*s, now);
    if (s->next_post < 0 || s->state != State::Joined) continue;
    // Updates the epoll set in case post_due left bytes unwritten.
    watch(*s);
    next = std::min(next, due(*s, start));
  }
  return next;
}

void Worker::run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  // The poster list is fixed when the loop starts.
  for (auto& p : sessions_)
    if (p->next_post >= 0) posters_.push_back(p.get());
  std::vector<epoll_event> events(256);
  // Zero makes the first pass tick at once, starting the first sessions.
  std::int64_t next_tick = 0;
  while (!shared_.stop.load(std::memory_order_relaxed)) {
    std::int64_t now = now_ns();
    if (now >= next_tick) {
      tick(now);
      next_tick = now + kTickNs;
    }
    // Sleeps until the next tick or the next due post, whichever comes first. epoll_pwait2 takes a
    // timespec, so the wait is not rounded to whole milliseconds.
    const std::int64_t wake = std::min(next_tick, post_all(now));
    const std::int64_t wait = std::max<std::int64_t>(0, wake - now_ns());
    timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    const int n =
        ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    for (int i = 0; i < n; ++i) {
      Session& s = *static_cast<Session*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (s.state == State::Tcp)
        finish_tcp(s);
      else if (s.state != State::Done)
        advance(s);
      if (s.state != State::Done) watch(s);
    }
  }
  // After the stop flag, sessions still mid-handshake release their slots, then every open session
  // is closed.
  for (auto& p : sessions_) {
    if (p->state == State::Done) continue;
    if (p->state != State::Joined && p->state != State::Pending) end_handshake(*p);
    close(*p);
  }
  // Keep-alive counts survive close, so they are summed afterwards.
  for (auto& p : sessions_) results.keepalives += p->keepalives;
  ::close(epoll_);
}

Swarm::Swarm(SwarmConfig config)
    : config_(std::move(config)), shared_(std::make_unique<SwarmShared>()) {
  // At least one worker. Session i goes to worker i mod n, so with 4 workers and 6 posters,
  // workers 0 and 1 each get two posters.
  const int n = std::max(1, config_.threads);
  for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>(config_, *shared_));
  // Round robin: posters (the lowest indexes) spread over all workers.
  for (std::size_t i = 0; i < config_.sources.size(); ++i)
    workers_[i % workers_.size()]->add(static_cast<int>(i), config_.sources[i]);
  // Threads start at once. Each captures a reference into workers_, which is not resized after
  // this.
  for (auto& w : workers_) threads_.emplace_back([&w] { w->run(); });
}

// Joins the workers if stop was not called; the results are discarded.
Swarm::~Swarm() { stop(); }

// Sums each worker's atomics one by one while they run, so the counters are not read at one single
// instant.
Progress Swarm::progress() const {
  Progress p;
  for (const auto& w : workers_) {
    p.joined += w->joined.load();
    p.failed += w->failed.load();
    p.dropped += w->dropped.load();
    p.posts += w->posts.load();
    p.received += w->received.load();
    p.own += w->own.load();
    p.refused += w->refused.load();
    p.handshaking += w->handshaking.load();
  }
  return p;
}

// start_ns must not be 0, since 0 means posting has not begun. post_end is stored first.
void Swarm::start_posting(std::int64_t start_ns, std::int64_t end_ns) {
  shared_->post_end.store(end_ns);
  shared_->post_start.store(start_ns);
}

// A second call returns empty Results because threads_ has been cleared, so results come only from
// the first call.
Results Swarm::stop() {
  Results r;
  if (threads_.empty()) return r;
  shared_->stop.store(true);
  for (auto& t : threads_) t.join();
  threads_.clear();
  auto append = [](std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (const auto& w : workers_) {
    const Results& x = w->results;
    append(r.join_us, x.join_us);
    append(r.all_us, x.all_us);
    append(r.own_us, x.own_us);
    for (const auto& [k, v] : x.failures) r.failures[k] += v;
    for (const auto& [k, v] : x.failure_sample) r.failure_sample.emplace(k, v);
    r.keepalives += x.keepalives;
    // The error sample comes from the first worker, in order, that saw any error line.
    if (r.error_lines == 0) r.error_sample = x.error_sample;
    r.error_lines += x.error_lines;
  }
  return r;
}

}  // namespace kestro::load

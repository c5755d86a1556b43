// One connection: libssh on one end of a socketpair, driven non-blocking from the
// connection's strand; Asio pumps bytes between the TCP stream and the other end. The
// libssh callbacks (callbacks.cpp) only record; replies that need no waiting are given by
// libssh itself from the callbacks' return values, everything else happens in the loop.
#include "server/ssh/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "server/ssh/connection_impl.h"

namespace kestro::server::ssh {

namespace {

using namespace std::chrono_literals;
using Pair = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// When we end a connection: how long the client gets to read our last bytes and close
// its side, so that closing our socket with unread input does not turn into a reset.
constexpr auto kDrainLimit = 3s;
// One dopoll handles at most one event per call; this bounds one loop turn.
constexpr int kPollsPerTurn = 16;

// The connection task's throttled stream.
class ThrottledConnectionStream final : public ConnectionStream {
 public:
  explicit ThrottledConnectionStream(ThrottledStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    auto r = co_await stream_.read(buf);
    co_return std::pair{r.ec, r.n};
  }
  asio::awaitable<std::pair<asio::error_code, std::size_t>> write_some(
      asio::const_buffer buf) override {
    auto r = co_await stream_.write(buf);
    co_return std::pair{r.ec, r.n};
  }
  void shutdown_send() override {
    std::error_code ignored;
    stream_.shutdown_send(ignored);
  }
  void close() override {
    asio::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  ThrottledStream stream_;
};

}  // namespace

// ----------------------------------------------------------------------------- set-up --

bool Connection::set_up() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  asio::error_code ec;
  pair_.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // libssh writes only after POLLOUT, so a non-blocking fd just makes a full buffer a
  // short write instead of a stall of the whole io thread.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Asio watches a duplicate: libssh may close its own fd number at any time.
  int watch_fd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) {
    ::close(fds[1]);
    return false;
  }
  watch_.assign(watch_fd, ec);
  if (ec) {
    ::close(watch_fd);
    ::close(fds[1]);
    return false;
  }
  session_ = accept_session(config_, fds[1]);  // takes fds[1] over
  if (!session_) return false;
  event_.reset(ssh_event_new());
  if (!event_) return false;
  install_callbacks();
  return true;
}

// --------------------------------------------------------------------------- the loop --

std::function<void()> Connection::cross_strand_waker() {
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::any_io_executor strand = strand_;
  return [weak, strand] {
    auto c = weak.lock();
    // One post at a time is enough; the loop re-reads every queue when it runs.
    if (!c || c->wake_posted_.exchange(true)) return;
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) {
        c->wake_posted_ = false;
        c->poke();
      }
    });
  };
}

asio::any_io_executor Connection::session_executor() const {
  using StrandOfAny = asio::strand<asio::any_io_executor>;
  if (const auto* strand = strand_.target<StrandOfAny>()) return strand->get_inner_executor();
  using StrandOfContext = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = strand_.target<StrandOfContext>()) return strand->get_inner_executor();
  return strand_;  // not a strand we know: share it
}

void Connection::arm_fd_waits() {
  auto self_ptr = shared_from_this();
  if (!read_wait_pending_) {
    read_wait_pending_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                      asio::bind_executor(strand_, [self_ptr](asio::error_code) {
                        self_ptr->read_wait_pending_ = false;
                        self_ptr->poke();
                      }));
  }
  // Output only leaves libssh when it is told the socket is writable.
  if (!write_wait_pending_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING)) {
    write_wait_pending_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_write,
                      asio::bind_executor(strand_, [self_ptr](asio::error_code) {
                        self_ptr->write_wait_pending_ = false;
                        self_ptr->poke();
                      }));
  }
}

asio::awaitable<void> Connection::sleep_until(SteadyClock::time_point when) {
  if (!woken_) {
    wait_timer_.expires_at(when);
    co_await wait_timer_.async_wait(kTuple);
  }
  woken_ = false;
}

bool Connection::poll_libssh() {
  ssh_session s = session_.get();
  if (!kex_done_) {
    int rc = ssh_handle_key_exchange(s);
    if (rc == SSH_ERROR) return false;
    if (rc == SSH_OK) kex_done_ = true;
  }
  for (int i = 0; i < kPollsPerTurn; ++i) {
    int rc = ssh_event_dopoll(event_.get(), 0);
    if (rc == SSH_ERROR) return false;
    if (rc == SSH_AGAIN) break;
  }
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool Connection::libssh_output_pending() const {
  return session_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
}

void Connection::after_poll() {
  auto now = SteadyClock::now();
  if (!libssh_output_pending()) input_gate_.cancel();
  if (!identified_ && ssh_get_clientbanner(session_.get()) != nullptr) {
    identified_ = true;
    if (identified_callback_) identified_callback_();
  }
  if (authenticated_ && config_.keepalive_interval.count() > 0 &&
      next_keepalive_ == SteadyClock::time_point::max())
    next_keepalive_ = now + config_.keepalive_interval;
  if (session_to_start_) {
    session_to_start_ = false;
    // The session task gets an executor of its own, not this strand.
    start_session_(session_executor(),
                   SessionStart{handler_.address_key(), handler_.user(), state_,
                                handler_.is_admin(), std::make_shared<SessionChannel>(core_)});
  }
  move_channel_input();
  move_channel_output();
}

asio::awaitable<End> Connection::drive() {
  ssh_session s = session_.get();
  // The first call sends our identification and creates libssh's poll context; only
  // then can the session join an event.
  int rc = ssh_handle_key_exchange(s);
  if (rc == SSH_ERROR) co_return End::Silent;
  kex_done_ = rc == SSH_OK;
  ssh_event_add_session(event_.get(), s);
  for (;;) {
    if (!poll_libssh()) co_return End::Silent;
    after_poll();
    auto now = SteadyClock::now();
    if (too_many_refusals_) co_return End::Disconnect;
    if (config_.inactivity_timeout && now - last_activity_ >= *config_.inactivity_timeout)
      co_return End::Disconnect;
    if (config_.keepalive_interval.count() > 0 && now >= next_keepalive_) {
      // Answered or not, a keep-alive never ends the connection. libssh keeps one
      // keep-alive outstanding: a call while one is pending only collects its answer. The
      // first call collects the previous one's, the second sends the next; while the
      // client leaves one unanswered, none is added.
      ssh_send_keepalive(s);
      ssh_send_keepalive(s);
      next_keepalive_ = now + config_.keepalive_interval;
      continue;
    }
    auto wake_at = next_keepalive_;
    if (config_.inactivity_timeout) {
      // The time-out may be "forever" (the largest duration): saturate, never overflow.
      auto limit = std::chrono::duration_cast<SteadyClock::duration>(*config_.inactivity_timeout);
      if (limit < SteadyClock::time_point::max() - last_activity_)
        wake_at = std::min(wake_at, last_activity_ + limit);
    }
    arm_fd_waits();
    co_await sleep_until(wake_at);
  }
}

// ---------------------------------------------------------------------------- pumps --

// TCP → libssh, through the stream's read limit. After libssh has gone it keeps reading
// and discarding, so that our final close does not meet unread input.
asio::awaitable<void> Connection::pump_in() {
  auto keep = shared_from_this();
  std::array<char, kPumpChunk> buf;
  bool discard = false;
  for (;;) {
    auto [ec, n] = co_await stream_->read_some(asio::buffer(buf));
    if (ec || n == 0) break;
    if (discard) continue;
    // A client that sends requests but reads none of the answers would grow libssh's
    // unbounded output buffer; while libssh cannot get rid of its output, we read no
    // more input (the client's sends then stall in TCP).
    while (libssh_output_pending()) {
      input_gate_.expires_at(SteadyClock::time_point::max());
      co_await input_gate_.async_wait(kTuple);
    }
    auto [wec, written] = co_await asio::async_write(pair_, asio::buffer(buf.data(), n), kTuple);
    (void)written;
    if (wec) discard = true;
  }
  asio::error_code ignored;
  pair_.shutdown(Pair::shutdown_send, ignored);  // libssh sees the end of input
  pump_in_done_ = true;
  drain_timer_.cancel();
  poke();
}

// libssh → TCP. Bytes produced after a refused authentication wait out the delay here.
asio::awaitable<void> Connection::pump_out() {
  auto keep = shared_from_this();
  std::array<char, kPumpChunk> buf;
  for (;;) {
    auto [ec, n] = co_await pair_.async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) break;
    while (SteadyClock::now() < hold_until_) {
      hold_timer_.expires_at(hold_until_);
      co_await hold_timer_.async_wait(kTuple);
    }
    std::size_t done = 0;
    bool failed = false;
    while (done < n) {
      auto [wec, w] = co_await stream_->write_some(asio::buffer(buf.data() + done, n - done));
      if (wec) {
        failed = true;
        break;
      }
      done += w;
    }
    if (failed) break;
  }
  stream_->shutdown_send();  // FIN after the last byte
  pump_out_done_ = true;
  drain_timer_.cancel();
}

// ------------------------------------------------------------------------- the end --

asio::awaitable<void> Connection::finish(End end) {
  if (core_) core_->set_gone();
  ssh_session s = session_.get();
  if (end == End::Disconnect && s) {
    // ssh_disconnect queues DISCONNECT and closes the fd at once, so let everything
    // queued before it leave first.
    for (int i = 0; i < 50 && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) &&
                    !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR));
         ++i) {
      co_await watch_.async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
      if (ssh_event_dopoll(event_.get(), 0) == SSH_ERROR) break;
    }
    ssh_disconnect(s);
  }
  if (event_ && s) ssh_event_remove_session(event_.get(), s);
  session_.reset();  // closes libssh's end of the pair
  input_gate_.cancel();
  event_.reset();
  asio::error_code ignored;
  watch_.close(ignored);  // the last other reference to libssh's end: pump_out sees EOF
  // pump_out delivers the tail and sends FIN; pump_in discards until the client closes.
  auto until = SteadyClock::now() + kDrainLimit;
  while (!(pump_in_done_ && pump_out_done_) && SteadyClock::now() < until) {
    drain_timer_.expires_at(until);
    co_await drain_timer_.async_wait(kTuple);
  }
  stream_->close();
  pair_.close(ignored);
}

asio::awaitable<void> Connection::run() {
  auto keep = shared_from_this();
  if (!set_up()) {
    stream_->close();
    co_return;
  }
  asio::co_spawn(strand_, pump_out(), asio::detached);
  asio::co_spawn(strand_, pump_in(), asio::detached);
  End end = co_await drive();
  co_await finish(end);
}

asio::awaitable<void> run_ssh_connection(asio::any_io_executor executor,
                                         std::unique_ptr<ConnectionStream> stream,
                                         std::string address_key,
                                         std::shared_ptr<ServerState> state,
                                         std::shared_ptr<std::atomic<bool>> session_started,
                                         std::function<void()> identified,
                                         SessionStarter start_session) {
  // The connection task may cancel us when it drops a connection; the stream's close
  // signal ends the session anyway, and our clean-up must not be cut short.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto connection = std::make_shared<Connection>(
      executor, std::move(stream), std::move(address_key), std::move(state),
      std::move(session_started), std::move(identified), std::move(start_session));
  // A failing connection ends alone and silently; nothing it throws goes further.
  try {
    co_await connection->run();
  } catch (const std::exception&) {
  }
}

std::unique_ptr<ConnectionStream> make_connection_stream(ThrottledStream stream) {
  return std::make_unique<ThrottledConnectionStream>(std::move(stream));
}

asio::awaitable<void> run_ssh_connection(SshStart start) {
  auto executor = start.stream.get_executor();
  auto stream = make_connection_stream(std::move(start.stream));
  co_await run_ssh_connection(executor, std::move(stream), std::move(start.address_key),
                              std::move(start.state), std::move(start.session_started),
                              std::move(start.identified));
}

}  // namespace kestro::server::ssh

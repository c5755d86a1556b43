// One connection: libssh on one end of a socketpair, driven non-blocking from the
// connection's loop; Asio pumps bytes between the TCP stream and the other end. The
// libssh callbacks (callbacks.cpp) only record; replies that need no waiting are given by
// libssh itself from the callbacks' return values, everything else happens in the loop.
#include "server/ssh/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/log.h"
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

  std::pair<asio::error_code, std::size_t> read_now(asio::mutable_buffer buf) override {
    auto r = stream_.read_now(buf);
    return {r.ec, r.n};
  }
  asio::awaitable<asio::error_code> wait_readable() override {
    co_return co_await stream_.wait_readable();
  }
  std::pair<asio::error_code, std::size_t> write_now(asio::const_buffer buf) override {
    auto r = stream_.write_now(buf);
    return {r.ec, r.n};
  }
  asio::awaitable<asio::error_code> wait_writable() override {
    co_return co_await stream_.wait_writable();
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

// The loop's buffer that both pumps of every connection on it read into. Nothing is kept
// in it across a suspension: what the far side does not take at once is copied out.
asio::mutable_buffer scratch() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kScratchSize);
  return {buf.get(), kScratchSize};
}

bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// ----------------------------------------------------------------------------- set-up --

bool Connection::set_up() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    if ((errno == EMFILE || errno == ENFILE) && out_of_descriptors_) out_of_descriptors_();
    return false;
  }
  asio::error_code ec;
  pair_.assign(asio::local::stream_protocol(), fds[0], ec);
  if (!ec) pair_.non_blocking(true, ec);  // the pumps move bytes without waiting
  if (ec) {
    if (!pair_.is_open()) ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // libssh writes only after POLLOUT, so a non-blocking fd just makes a full buffer a
  // short write instead of a stall of the whole loop. Asio never sees this descriptor:
  // libssh may close its fd number at any time.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  session_ = accept_session(config_, fds[1]);  // takes fds[1] over
  if (!session_) return false;
  event_.reset(ssh_event_new());
  if (!event_) return false;
  install_callbacks();
  return true;
}

// --------------------------------------------------------------------------- the loop --

std::function<void()> Connection::session_waker() {
  // The session may outlive the connection: then there is nothing left to wake.
  return [weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    // The session runs on this loop and the loop is not inside libssh while it does: its
    // output goes to libssh at once, so a front end's write costs no turn of the loop.
    // libssh's callbacks only record; they run only for input that pump_in announced
    // with a wake of its own, so the loop needs waking here only for what is left.
    const bool moved = c->session_ && c->channel_ && c->move_channel_output();
    if (c->callback_failure_) {
      c->poke();  // the loop ends the connection
      return;
    }
    if (c->libssh_output_pending())
      c->poke_libssh();
    else if (!c->output_.empty() || c->input_backlog_ || !c->channel_ || c->input_gated_)
      c->poke();  // a turn of the loop opens pump_in's gate once libssh's output has left
    if (moved) c->send_output_now();
  };
}

Connection::Polled Connection::poll_libssh() {
  ssh_session s = session_.get();
  if (!kex_done_) {
    int rc = ssh_handle_key_exchange(s);
    if (rc == SSH_ERROR || callback_failure_) return Polled::Closed;
    if (rc == SSH_OK) kex_done_ = true;
  }
  // libssh polls its own descriptor (timeout 0): it reads what pump_in wrote and writes
  // while its end takes bytes. SSH_AGAIN: neither is possible any more.
  if (!poll_due_) {
    return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) ? Polled::Closed : Polled::Idle;
  }
  poll_due_ = false;
  Polled result = Polled::Busy;
  for (int i = 0; i < kPollsPerTurn; ++i) {
    int rc = ssh_event_dopoll(event_.get(), 0);
    if (rc == SSH_ERROR || callback_failure_) return Polled::Closed;
    if (rc == SSH_AGAIN) {
      result = Polled::Idle;
      break;
    }
  }
  if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return Polled::Closed;
  if (result == Polled::Busy) poll_due_ = true;  // events left for the next turn
  return result;
}

bool Connection::libssh_needs_room() const {
  if (!disconnecting_) return libssh_output_pending();
  return session_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
}

bool Connection::libssh_output_pending() const {
  // The bytes libssh holds, not its poll flags: those ask for POLLOUT after every write,
  // also when nothing is left, and acting on them cost two polls per write.
  return session_ && (ssh_get_status(session_.get()) & SSH_WRITE_PENDING) != 0;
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
    start_session_(executor_,
                   SessionStart{handler_.address_key(), handler_.user(), handler_.is_admin(),
                                std::make_shared<SessionChannel>(core_)});
  }
  move_channel_input();
  move_channel_output();
}

asio::awaitable<End> Connection::drive() {
  ssh_session s = session_.get();
  // The first call sends our identification and creates libssh's poll context; only
  // then can the session join an event.
  int rc = ssh_handle_key_exchange(s);
  rethrow_callback_failure();
  if (rc == SSH_ERROR) co_return End::Silent;
  kex_done_ = rc == SSH_OK;
  ssh_event_add_session(event_.get(), s);
  for (;;) {
    const Polled polled = poll_libssh();
    rethrow_callback_failure();
    if (polled == Polled::Closed) co_return End::Silent;
    // Nothing reaches the client any more (its side of TCP failed): libssh's output would
    // pile up and hold pump_in's gate shut for good.
    if (pump_out_done_) co_return End::Silent;
    // After an idle poll, output still pending means libssh's end is full: pump_out
    // wakes us when it has read from the other end.
    const bool was_pending = libssh_output_pending();
    after_poll();
    rethrow_callback_failure();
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
      rethrow_callback_failure();
      next_keepalive_ = now + config_.keepalive_interval;
      poll_due_ = true;
      continue;
    }
    // More to do at once: events left after a full turn (let the loop's other
    // connections run first), or output the session just handed to libssh, which leaves
    // only on a poll.
    if (polled == Polled::Busy) {
      co_await asio::post(executor_, asio::use_awaitable);
      continue;
    }
    if (!was_pending && libssh_output_pending()) {
      poll_due_ = true;
      continue;
    }
    auto wake_at = next_keepalive_;
    if (config_.inactivity_timeout) {
      // The time-out may be "forever" (the largest duration): saturate, never overflow.
      auto limit = std::chrono::duration_cast<SteadyClock::duration>(*config_.inactivity_timeout);
      if (limit < SteadyClock::time_point::max() - last_activity_)
        wake_at = std::min(wake_at, last_activity_ + limit);
    }
    co_await wake_.wait_until(wake_at);
  }
}

// ---------------------------------------------------------------------------- pumps --

// TCP → libssh, through the stream's read limit. After libssh has gone it keeps reading
// and discarding, so that our final close does not meet unread input.
asio::awaitable<void> Connection::pump_in() {
  auto keep = shared_from_this();
  bool discard = false;
  bool more = false;  // the last read filled the buffer: read again before waiting
  for (;;) {
    if (!more && co_await stream_->wait_readable()) break;
    // A client that sends requests but reads none of the answers would grow libssh's
    // unbounded output buffer; while libssh cannot get rid of its output, we read no
    // more input (the client's sends then stall in TCP).
    while (!discard && libssh_output_pending()) {
      input_gate_.expires_at(SteadyClock::time_point::max());
      input_gated_ = true;
      co_await input_gate_.async_wait(kTuple);
      input_gated_ = false;
    }
    const asio::mutable_buffer buf = scratch();
    auto [ec, n] = stream_->read_now(buf);
    more = !ec && n == buf.size();
    if (would_block(ec)) continue;
    if (ec || n == 0) break;
    if (discard) continue;
    asio::error_code wec;
    const std::size_t written = pair_.write_some(asio::buffer(buf.data(), n), wec);
    if (wec && !would_block(wec)) {
      discard = true;  // libssh's end is gone
      continue;
    }
    poke_libssh();  // libssh's end has bytes to read
    if (written < n) {
      in_rest_.assign(static_cast<const char*>(buf.data()) + written, n - written);
      if (!co_await write_rest_to_libssh()) discard = true;
    }
  }
  asio::error_code ignored;
  pair_.shutdown(Pair::shutdown_send, ignored);  // libssh sees the end of input
  pump_in_done_ = true;
  drain_timer_.cancel();
  poke_libssh();
}

asio::awaitable<bool> Connection::write_rest_to_libssh() {
  bool ok = true;
  while (!in_rest_.empty()) {
    auto [ec] = co_await pair_.async_wait(Pair::wait_write, kTuple);
    // send_output_now's wake of pump_out cancels this wait too.
    if (ec == asio::error::operation_aborted && pair_.is_open()) continue;
    asio::error_code wec = ec;
    std::size_t written = 0;
    if (!wec) written = pair_.write_some(asio::buffer(in_rest_), wec);
    if (wec && !would_block(wec)) {
      ok = false;
      break;
    }
    in_rest_.erase(0, written);
    if (written > 0) poke_libssh();
  }
  std::string().swap(in_rest_);  // rare: give the memory back
  co_return ok;
}

// libssh → TCP: everything libssh's end holds (up to the scratch buffer) in one write.
// Bytes produced after a refused authentication wait out the delay here.
asio::awaitable<void> Connection::pump_out() {
  auto keep = shared_from_this();
  bool more = false;  // the last read filled the buffer: read again before waiting
  for (;;) {
    if (!more) {
      out_parked_ = true;
      auto [ec] = co_await pair_.async_wait(Pair::wait_read, kTuple);
      out_parked_ = false;
      if (out_failed_) break;
      if (!out_rest_.empty()) {  // send_output_now's remainder
        if (!co_await write_rest_to_tcp()) break;
        continue;
      }
      if (ec == asio::error::operation_aborted && pair_.is_open()) continue;
      if (ec) break;
    }
    const asio::mutable_buffer buf = scratch();
    asio::error_code ec;
    // One read takes everything the socketpair holds, up to the buffer's size.
    const std::size_t n = pair_.read_some(buf, ec);
    more = !ec && n == buf.size();
    if (would_block(ec)) continue;
    if (ec || n == 0) break;  // end of libssh's output, or an error
    // libssh's end has room again: output it holds back can move.
    if (libssh_needs_room()) poke_libssh();
    const char* data = static_cast<const char*>(buf.data());
    if (SteadyClock::now() < hold_until_) {
      out_rest_.assign(data, n);
      while (SteadyClock::now() < hold_until_) {
        hold_timer_.expires_at(hold_until_);
        co_await hold_timer_.async_wait(kTuple);
      }
      if (!co_await write_rest_to_tcp()) break;
      continue;
    }
    auto [wec, written] = stream_->write_now(asio::const_buffer(data, n));
    if (wec && !would_block(wec)) break;
    if (written < n) {
      out_rest_.assign(data + written, n - written);
      if (!co_await write_rest_to_tcp()) break;
    }
  }
  stream_->shutdown_send();  // FIN after the last byte
  pump_out_done_ = true;
  drain_timer_.cancel();
  poke_libssh();
}

void Connection::send_output_now() {
  // pump_out keeps everything else: bytes it holds (they go first), the delay after a
  // refused authentication, and the end of libssh's output.
  if (!out_parked_ || !session_ || SteadyClock::now() < hold_until_) return;
  const asio::mutable_buffer buf = scratch();
  asio::error_code ec;
  const std::size_t n = pair_.read_some(buf, ec);
  if (ec || n == 0) return;                // nothing there, or an end that pump_out will see
  if (libssh_needs_room()) poke_libssh();  // libssh's end has room again
  const char* data = static_cast<const char*>(buf.data());
  auto [wec, written] = stream_->write_now(asio::const_buffer(data, n));
  if (wec && !would_block(wec)) {
    out_failed_ = true;
    wake_pump_out();
    return;
  }
  if (written < n) {
    out_rest_.assign(data + written, n - written);
    wake_pump_out();
  }
  // A full buffer may have left more: readiness still reports it to pump_out.
}

void Connection::wake_pump_out() {
  out_parked_ = false;
  // Cancels every wait on the pair; pump_in's rare wait for room retries.
  asio::error_code ignored;
  pair_.cancel(ignored);
}

asio::awaitable<bool> Connection::write_rest_to_tcp() {
  bool ok = true;
  while (!out_rest_.empty()) {
    auto [ec, written] = stream_->write_now(asio::buffer(out_rest_));
    if (would_block(ec)) {
      if (co_await stream_->wait_writable()) {
        ok = false;
        break;
      }
      continue;
    }
    if (ec) {
      ok = false;
      break;
    }
    out_rest_.erase(0, written);
  }
  std::string().swap(out_rest_);  // rare: give the memory back
  co_return ok;
}

// ------------------------------------------------------------------------- the end --

asio::awaitable<void> Connection::finish(End end) {
  if (core_) core_->set_gone();
  ssh_session s = session_.get();
  auto until = SteadyClock::now() + kDrainLimit;
  if (end == End::Disconnect && s) {
    // ssh_disconnect queues DISCONNECT and closes the fd at once, so let everything
    // queued before it leave first: pump_out wakes us when libssh's end has room. Until
    // a poll has seen that room, libssh's poll flags still ask for it.
    disconnecting_ = true;
    for (int i = 0; i < 50; ++i) {
      const int rc = ssh_event_dopoll(event_.get(), 0);
      rethrow_callback_failure();
      if (rc == SSH_ERROR) break;
      if (!libssh_needs_room() || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) ||
          pump_out_done_ || SteadyClock::now() >= until)
        break;
      co_await wake_.wait_until(until);
    }
    ssh_disconnect(s);
    rethrow_callback_failure();
  }
  drop_libssh();  // pump_out sees EOF after the tail
  // pump_out delivers the tail and sends FIN; pump_in discards until the client closes.
  until = SteadyClock::now() + kDrainLimit;
  while (!(pump_in_done_ && pump_out_done_) && SteadyClock::now() < until) {
    drain_timer_.expires_at(until);
    co_await drain_timer_.async_wait(kTuple);
  }
  close_streams();
}

void Connection::drop_libssh() {
  if (core_) core_->set_gone();
  if (event_ && session_) ssh_event_remove_session(event_.get(), session_.get());
  session_.reset();  // closes libssh's end of the pair
  input_gate_.cancel();
  event_.reset();
}

void Connection::close_streams() {
  stream_->close();
  asio::error_code ignored;
  pair_.close(ignored);
}

void Connection::abandon() {
  drop_libssh();
  close_streams();
  hold_timer_.cancel();
  drain_timer_.cancel();
}

void Connection::pump_ended(std::exception_ptr e) {
  if (!e) return;
  core::log_task_failure(kConnectionFailed, e);
  // drive() ends on pump_out_done_ and finish() waits for both; closing the stream ends
  // the other pump's wait.
  pump_in_done_ = true;
  pump_out_done_ = true;
  stream_->close();
  drain_timer_.cancel();
  poke_libssh();
}

asio::awaitable<void> Connection::run() {
  auto keep = shared_from_this();
  if (!set_up()) {
    stream_->close();
    co_return;
  }
  auto ended = [keep](std::exception_ptr e) { keep->pump_ended(std::move(e)); };
  asio::co_spawn(executor_, pump_out(), ended);
  asio::co_spawn(executor_, pump_in(), ended);
  End end = co_await drive();
  co_await finish(end);
}

asio::awaitable<void> run_ssh_connection(SshStart start) {
  // The connection task may cancel us when it drops a connection; the stream's close
  // signal ends the session anyway, and our clean-up must not be cut short.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto executor = start.stream.get_executor();
  auto stream = std::make_unique<ThrottledConnectionStream>(std::move(start.stream));
  auto connection = std::make_shared<Connection>(executor, std::move(stream), std::move(start));
  // A connection ends silently; an exception is a bug, logged here where it stops, and
  // the connection is taken down with it.
  try {
    co_await connection->run();
  } catch (...) {
    core::log_task_failure(kConnectionFailed, std::current_exception());
    connection->abandon();
  }
}

}  // namespace kestro::server::ssh

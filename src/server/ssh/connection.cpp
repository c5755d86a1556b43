// One connection: libssh on one end of a socketpair, driven non-blocking from the
// connection's strand; Asio pumps bytes between the TCP stream and the other end. The
// libssh callbacks only record; replies that need no waiting are given by libssh itself
// from the callbacks' return values, everything else happens in the loop.
#include "server/ssh/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/handler.h"
#include "server/ssh/channel_core.h"
#include "server/ssh/keys.h"
#include "server/ssh/libssh_setup.h"
#include "server/ssh/session_start.h"
#include "server/state.h"

#include <libssh/callbacks.h>

namespace kestro::server::ssh {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Pair = asio::local::stream_protocol::socket;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// When we end a connection: how long the client gets to read our last bytes and close
// its side, so that closing our socket with unread input does not turn into a reset.
constexpr auto kDrainLimit = 3s;
// Bytes per pump read, and per pull from libssh's channel buffer.
constexpr std::size_t kPumpChunk = 16 * 1024;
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

// How the loop ended, which decides whether the client hears a DISCONNECT.
enum class End {
  Silent,      // time limits, transport errors: drop without a message
  Disconnect,  // our decision after the session ran: say goodbye
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor strand, std::unique_ptr<ConnectionStream> stream,
             std::string address_key, std::shared_ptr<ServerState> state,
             std::shared_ptr<std::atomic<bool>> session_started,
             std::function<void()> identified, SessionStarter start_session)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        state_(std::move(state)),
        config_(*state_->ssh_config),
        handler_(std::move(address_key),
                 [st = state_.get()](std::string_view user) { return st->is_admin_name(user); },
                 std::move(session_started)),
        identified_callback_(std::move(identified)),
        start_session_(std::move(start_session)),
        pair_(strand_),
        watch_(strand_),
        wait_timer_(strand_),
        hold_timer_(strand_),
        drain_timer_(strand_) {}

  asio::awaitable<void> run();

 private:
  bool set_up();
  void install_callbacks();
  asio::awaitable<End> drive();
  bool poll_libssh();
  void after_poll();
  void move_channel_input();
  void move_channel_output();
  asio::awaitable<void> finish(End end);
  asio::awaitable<void> pump_in();
  asio::awaitable<void> pump_out();

  // Wake-ups of the loop; all on the strand.
  void poke() {
    woken_ = true;
    wait_timer_.cancel();
  }
  void arm_fd_waits();
  asio::awaitable<void> sleep_until(SteadyClock::time_point when);
  std::function<void()> cross_strand_waker();
  // Where session tasks run: the io context under the connection's strand.
  asio::any_io_executor session_executor() const;

  // Authentication bookkeeping shared by every method.
  void note_activity() { last_activity_ = SteadyClock::now(); }
  void refused(bool first_none);
  void accepted() { authenticated_ = true; }

  // libssh callbacks (userdata is the Connection).
  static Connection& self(void* userdata) { return *static_cast<Connection*>(userdata); }
  static int on_auth_none(ssh_session, const char* user, void* ud);
  static int on_auth_password(ssh_session, const char* user, const char* password, void* ud);
  static int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key,
                            char signature_state, void* ud);
  static ssh_string on_gssapi_select_oid(ssh_session, const char* user, int n_oid,
                                         ssh_string* oids, void* ud);
  static int on_message(ssh_session, ssh_message message, void* ud);
  static ssh_channel on_channel_open(ssh_session, void* ud);
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                     void* ud);
  static void on_eof(ssh_session, ssh_channel, void* ud);
  static void on_close(ssh_session, ssh_channel, void* ud);
  static int on_pty(ssh_session, ssh_channel, const char* term, int cols, int rows, int px_w,
                    int px_h, void* ud);
  static int on_window_change(ssh_session, ssh_channel, int cols, int rows, int px_w,
                              int px_h, void* ud);
  static int on_shell(ssh_session, ssh_channel, void* ud);
  static int on_exec(ssh_session, ssh_channel, const char* command, void* ud);
  static int on_subsystem(ssh_session, ssh_channel, const char* name, void* ud);
  static int on_env(ssh_session, ssh_channel, const char* name, const char* value, void* ud);
  // Records a request for the session task and gives libssh its answer.
  int request(ChannelRequest kind, ChannelMessage message);

  asio::any_io_executor strand_;  // the connection's strand: everything here runs on it
  std::unique_ptr<ConnectionStream> stream_;
  std::shared_ptr<ServerState> state_;
  const SshConfig& config_;  // kept alive by state_
  SshHandler handler_;
  std::function<void()> identified_callback_;
  SessionStarter start_session_;

  Pair pair_;                               // our end of the socketpair
  asio::posix::stream_descriptor watch_;    // dup of libssh's end, for readiness only
  asio::steady_timer wait_timer_;           // the loop's sleep
  asio::steady_timer hold_timer_;           // delays output after a refused attempt
  asio::steady_timer drain_timer_;          // bounds the final drain
  SessionPtr session_;
  EventPtr event_;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};

  // Loop state.
  bool woken_ = false;
  bool read_wait_pending_ = false;
  bool write_wait_pending_ = false;
  std::atomic<bool> wake_posted_{false};
  bool kex_done_ = false;
  bool identified_ = false;
  SteadyClock::time_point last_activity_ = SteadyClock::now();
  SteadyClock::time_point next_keepalive_ = SteadyClock::time_point::max();

  // Authentication.
  bool authenticated_ = false;
  bool any_auth_request_ = false;
  unsigned refusals_ = 0;
  bool too_many_refusals_ = false;
  std::string kbdint_user_;
  SteadyClock::time_point hold_until_{};  // output waits until then

  // The session channel.
  ssh_channel channel_ = nullptr;
  std::shared_ptr<ChannelCore> core_;
  bool session_to_start_ = false;
  bool input_backlog_ = false;  // libssh holds channel data we had no room for
  bool eof_pending_ = false;    // EndOfData to deliver after the backlog
  bool close_pending_ = false;  // ChannelClose to deliver after the backlog
  bool closed_by_us_ = false;
  std::deque<OutItem> output_;
  std::size_t output_offset_ = 0;  // into the front OutData

  // Pumps.
  bool pump_in_done_ = false;
  bool pump_out_done_ = false;
};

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

void Connection::install_callbacks() {
  ssh_session s = session_.get();
  server_callbacks_.userdata = this;
  server_callbacks_.auth_none_function = &Connection::on_auth_none;
  server_callbacks_.auth_password_function = &Connection::on_auth_password;
  server_callbacks_.auth_pubkey_function = &Connection::on_auth_pubkey;
  // libssh is built with GSSAPI; refusing the mechanism keeps the system's Kerberos code
  // out of reach of unauthenticated clients.
  server_callbacks_.gssapi_select_oid_function = &Connection::on_gssapi_select_oid;
  server_callbacks_.channel_open_request_session_function = &Connection::on_channel_open;
  ssh_callbacks_init(&server_callbacks_);
  ssh_set_server_callbacks(s, &server_callbacks_);
  // Keyboard-interactive has no callback of its own, and x11-req must be refused here:
  // with the x11 channel callback set libssh would always answer success.
  ssh_set_message_callback(s, &Connection::on_message, this);

  int methods = 0;
  for (const auto& m : config_.auth_methods) {
    if (m == "none") methods |= SSH_AUTH_METHOD_NONE;
    if (m == "keyboard-interactive") methods |= SSH_AUTH_METHOD_INTERACTIVE;
    if (m == "publickey") methods |= SSH_AUTH_METHOD_PUBLICKEY;
  }
  ssh_set_auth_methods(s, methods);

  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_data_function = &Connection::on_data;
  channel_callbacks_.channel_eof_function = &Connection::on_eof;
  channel_callbacks_.channel_close_function = &Connection::on_close;
  channel_callbacks_.channel_pty_request_function = &Connection::on_pty;
  channel_callbacks_.channel_pty_window_change_function = &Connection::on_window_change;
  channel_callbacks_.channel_shell_request_function = &Connection::on_shell;
  channel_callbacks_.channel_exec_request_function = &Connection::on_exec;
  channel_callbacks_.channel_subsystem_request_function = &Connection::on_subsystem;
  channel_callbacks_.channel_env_request_function = &Connection::on_env;
  ssh_callbacks_init(&channel_callbacks_);
}

// ------------------------------------------------------------------- authentication --

void Connection::refused(bool first_none) {
  any_auth_request_ = true;
  // A client's opening "none" probe is answered at once and is not an attempt.
  if (first_none) return;
  hold_until_ = SteadyClock::now() + config_.reject_delay;
  if (++refusals_ >= config_.max_auth_attempts) too_many_refusals_ = true;
}

int Connection::on_auth_none(ssh_session s, const char* user, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  bool first = !c.any_auth_request_;
  switch (c.handler_.auth_none(user ? user : "")) {
    case AuthAnswer::Accept:
      c.any_auth_request_ = true;
      c.accepted();
      return SSH_AUTH_SUCCESS;
    case AuthAnswer::RefusePublicKeyOnly:
      ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
      break;
    case AuthAnswer::Refuse:
      break;
  }
  c.refused(first);
  return SSH_AUTH_DENIED;
}

int Connection::on_auth_password(ssh_session, const char*, const char*, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  c.refused(false);
  return SSH_AUTH_DENIED;
}

int Connection::on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key,
                               char signature_state, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  std::string_view name = user ? user : "";
  bool listed = key != nullptr && is_listed_key(c.state_->admin_keys, key);
  if (signature_state == SSH_PUBLICKEY_STATE_NONE) {
    if (c.handler_.auth_publickey_offered(name, listed) == AuthAnswer::Accept) {
      c.any_auth_request_ = true;
      return SSH_AUTH_SUCCESS;  // libssh answers "key acceptable"
    }
  } else if (signature_state == SSH_PUBLICKEY_STATE_VALID) {
    if (c.handler_.auth_publickey_proven(name, listed) == AuthAnswer::Accept) {
      c.any_auth_request_ = true;
      c.accepted();
      return SSH_AUTH_SUCCESS;
    }
  }
  c.refused(false);
  return SSH_AUTH_DENIED;
}

ssh_string Connection::on_gssapi_select_oid(ssh_session, const char*, int, ssh_string*,
                                            void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  c.refused(false);
  return nullptr;
}

// Everything the callbacks above do not cover. 0: handled; 1: libssh sends its default
// (negative) answer.
int Connection::on_message(ssh_session, ssh_message message, void* ud) {
  Connection& c = self(ud);
  int type = ssh_message_type(message);
  int subtype = ssh_message_subtype(message);
  if (type == SSH_REQUEST_AUTH) {
    c.note_activity();
    if (subtype == SSH_AUTH_METHOD_INTERACTIVE) {
      // An info response carries no user name: it belongs to the request before it.
      if (!ssh_message_auth_kbdint_is_response(message)) {
        const char* user = ssh_message_auth_user(message);
        c.kbdint_user_ = user ? user : "";
      }
      if (c.handler_.auth_keyboard_interactive(c.kbdint_user_) == AuthAnswer::Accept) {
        c.any_auth_request_ = true;
        c.accepted();
        // Accepted at once: no prompt is ever sent.
        ssh_message_auth_reply_success(message, 0);
        return 0;
      }
    }
    c.refused(false);
    return 1;
  }
  // x11-req and every other request or channel type without a callback: refused.
  (void)SshHandler::channel_request(subtype == SSH_CHANNEL_REQUEST_X11 ? ChannelRequest::X11
                                                                       : ChannelRequest::Other);
  return 1;
}

// ------------------------------------------------------------------------- channels --

ssh_channel Connection::on_channel_open(ssh_session s, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  // A session only for an authenticated client, and only one per connection. A refusal
  // makes libssh answer CHANNEL_OPEN_FAILURE with code 1 (administratively prohibited)
  // and an empty description: its API has no way to set the text.
  if (!c.authenticated_ || !c.handler_.channel_open_session()) return nullptr;
  c.channel_ = ssh_channel_new(s);
  if (!c.channel_) return nullptr;
  ssh_set_channel_callbacks(c.channel_, &c.channel_callbacks_);
  c.core_ = std::make_shared<ChannelCore>(c.strand_, c.cross_strand_waker());
  c.session_to_start_ = true;
  return c.channel_;
}

int Connection::request(ChannelRequest kind, ChannelMessage message) {
  note_activity();
  if (core_) core_->push_inbound(std::move(message));
  return SshHandler::channel_request(kind) ? 0 : 1;
}

int Connection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                        void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  if (is_stderr || !c.core_) return static_cast<int>(len);  // extended data: dropped
  // Keep order: while older bytes wait in libssh, new ones queue behind them. (Requests
  // are answered at once and so may overtake data held back this way; only a session
  // task that stops reading sees that.)
  if (c.input_backlog_) return 0;
  std::size_t n = std::min<std::size_t>(len, c.core_->inbound_data_room());
  if (n > 0) c.core_->push_inbound(ChannelData{std::string(static_cast<const char*>(data), n)});
  // What we leave stays in libssh's buffer; libssh reopens the client's window only as
  // that buffer empties, which is what bounds a client that floods.
  if (n < len) c.input_backlog_ = true;
  return static_cast<int>(n);
}

void Connection::on_eof(ssh_session, ssh_channel, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  c.eof_pending_ = true;
}

void Connection::on_close(ssh_session, ssh_channel, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  c.close_pending_ = true;
}

int Connection::on_pty(ssh_session, ssh_channel, const char* term, int cols, int rows,
                       int px_w, int px_h, void* ud) {
  PtyRequest pty{term ? term : "", static_cast<std::uint32_t>(cols),
                 static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(px_w),
                 static_cast<std::uint32_t>(px_h)};
  // The pty callback's refusal value is -1, the others' 1.
  return self(ud).request(ChannelRequest::Pty, std::move(pty)) == 0 ? 0 : -1;
}

int Connection::on_window_change(ssh_session, ssh_channel, int cols, int rows, int px_w,
                                 int px_h, void* ud) {
  Connection& c = self(ud);
  c.note_activity();
  if (c.core_) {
    c.core_->push_inbound(WindowChange{static_cast<std::uint32_t>(cols),
                                       static_cast<std::uint32_t>(rows),
                                       static_cast<std::uint32_t>(px_w),
                                       static_cast<std::uint32_t>(px_h)});
  }
  return 0;  // window-change never wants a reply
}

int Connection::on_shell(ssh_session, ssh_channel, void* ud) {
  return self(ud).request(ChannelRequest::Shell, ShellRequest{});
}

int Connection::on_exec(ssh_session, ssh_channel, const char* command, void* ud) {
  return self(ud).request(ChannelRequest::Exec, ExecRequest{command ? command : ""});
}

int Connection::on_subsystem(ssh_session, ssh_channel, const char* name, void* ud) {
  return self(ud).request(ChannelRequest::Subsystem, SubsystemRequest{name ? name : ""});
}

int Connection::on_env(ssh_session, ssh_channel, const char* name, const char* value,
                       void* ud) {
  return self(ud).request(ChannelRequest::Env,
                          EnvRequest{name ? name : "", value ? value : ""});
}

// Pulls channel data libssh holds back into the session's queue as room appears, and
// hands over end of data and close after the last byte.
void Connection::move_channel_input() {
  if (!channel_ || !core_) return;
  std::array<char, kPumpChunk> buf;
  while (input_backlog_) {
    std::size_t room = std::min(core_->inbound_data_room(), buf.size());
    if (room == 0) return;
    int n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(room), 0);
    if (n <= 0) {
      input_backlog_ = false;  // empty, at end, or broken: nothing more to wait for
      break;
    }
    core_->push_inbound(ChannelData{std::string(buf.data(), static_cast<std::size_t>(n))});
  }
  if (eof_pending_) {
    eof_pending_ = false;
    core_->push_inbound(EndOfData{});
  }
  if (close_pending_) {
    close_pending_ = false;
    core_->push_inbound(ChannelClose{});
  }
}

// Hands queued output to libssh as far as the client's window and libssh's own buffer
// allow. libssh buffers without limit (only the client's window stops it), so nothing is
// added while it still has unsent bytes.
void Connection::move_channel_output() {
  if (!core_) return;
  for (auto& item : core_->take_output()) output_.push_back(std::move(item));
  ssh_session s = session_.get();
  while (!output_.empty()) {
    OutItem& item = output_.front();
    if (closed_by_us_) {
      if (auto* d = std::get_if<OutData>(&item)) core_->output_taken(d->bytes.size() - output_offset_);
      output_offset_ = 0;
      output_.pop_front();
      continue;
    }
    if (auto* d = std::get_if<OutData>(&item)) {
      if (ssh_get_status(s) & SSH_WRITE_PENDING) return;
      std::size_t left = d->bytes.size() - output_offset_;
      std::size_t window = ssh_channel_window_size(channel_);
      if (left > 0 && window == 0) {
        if (!ssh_channel_is_open(channel_)) {
          core_->output_taken(left);  // the client closed: the bytes have nowhere to go
          output_offset_ = 0;
          output_.pop_front();
          continue;
        }
        return;  // the client's window is full; it grows after a later dopoll
      }
      std::size_t n = std::min(left, window);
      int written = n == 0 ? 0 : ssh_channel_write(channel_, d->bytes.data() + output_offset_,
                                                   static_cast<uint32_t>(n));
      if (written < 0) {
        core_->output_taken(left);
        output_offset_ = 0;
        output_.pop_front();
        continue;
      }
      output_offset_ += static_cast<std::size_t>(written);
      core_->output_taken(static_cast<std::size_t>(written));
      if (output_offset_ < d->bytes.size()) return;  // re-key or window: try again later
      output_offset_ = 0;
      output_.pop_front();
      continue;
    }
    // Requests after data: their failures (channel already closed) are ignored.
    if (auto* st = std::get_if<OutExitStatus>(&item)) {
      if (ssh_channel_is_open(channel_)) ssh_channel_request_send_exit_status(channel_, static_cast<int>(st->status));
    } else if (std::holds_alternative<OutEof>(item)) {
      if (ssh_channel_is_open(channel_)) ssh_channel_send_eof(channel_);
    } else if (std::holds_alternative<OutClose>(item)) {
      ssh_channel_close(channel_);
      closed_by_us_ = true;
      core_->set_gone();
    }
    output_.pop_front();
  }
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

void Connection::after_poll() {
  auto now = SteadyClock::now();
  if (!identified_ && ssh_get_clientbanner(session_.get()) != nullptr) {
    identified_ = true;
    if (identified_callback_) identified_callback_();
  }
  if (authenticated_ && next_keepalive_ == SteadyClock::time_point::max())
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
      auto idle_end = last_activity_ + std::chrono::duration_cast<SteadyClock::duration>(
                                           *config_.inactivity_timeout);
      wake_at = std::min(wake_at, idle_end);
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

}  // namespace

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
  auto connection = std::make_shared<Connection>(executor, std::move(stream),
                                                 std::move(address_key), std::move(state),
                                                 std::move(session_started),
                                                 std::move(identified), std::move(start_session));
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

// Connection: one SSH connection's libssh session and pumps, as seen by connection.cpp
// (set-up, loop, pumps, end) and callbacks.cpp (what libssh calls, and the moves between
// libssh's channel and the session's ChannelCore). Private to src/server/ssh/.
#pragma once

#include <libssh/callbacks.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "server/handler.h"
#include "server/ssh/auth_policy.h"
#include "server/ssh/callback_guard.h"
#include "server/ssh/channel_core.h"
#include "server/ssh/config.h"
#include "server/ssh/connection.h"
#include "server/ssh/libssh_setup.h"
#include "server/ssh/start.h"
#include "ui/wake.h"

namespace kestro::server::ssh {

using SteadyClock = std::chrono::steady_clock;

// The connection's byte stream as the bridge uses it (over the ThrottledStream). Readiness
// is waited for without a buffer; the bytes then move without waiting. Used from the
// connection's loop only.
class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // At most buf.size() bytes that are there now: {would_block, 0} when none (wait and try
  // again), {eof, 0} at end of stream, {error, 0} on failure.
  virtual std::pair<asio::error_code, std::size_t> read_now(asio::mutable_buffer buf) = 0;
  // Until read_now may have something; an error ends the reading side.
  virtual asio::awaitable<asio::error_code> wait_readable() = 0;
  // As much of buf as the stream takes now: {would_block, 0} when none, {error, 0} on
  // failure.
  virtual std::pair<asio::error_code, std::size_t> write_now(asio::const_buffer buf) = 0;
  // Until write_now may take bytes again; an error ends the writing side.
  virtual asio::awaitable<asio::error_code> wait_writable() = 0;
  // Sends FIN after what was written; errors ignored.
  virtual void shutdown_send() = 0;
  // Ends the stream; a pending wait completes with an error. Idempotent.
  virtual void close() = 0;
};

// Bytes per pull from libssh's channel buffer.
inline constexpr std::size_t kPumpChunk = 16 * 1024;
// The loop's scratch buffer for the pumps: the most one pump moves per readiness.
inline constexpr std::size_t kScratchSize = 64 * 1024;

// How the loop ended, which decides whether the client hears a DISCONNECT.
enum class End {
  Silent,      // time limits, transport errors: drop without a message
  Disconnect,  // our decision after the session ran: say goodbye
};

// Everything of one connection (this object, its pumps, libssh's session, the session task
// started from it, the connection task in accept.cpp) runs on the connection's loop, one
// thread: nothing here is locked, and the wake-ups between the parts are plain calls. From
// other threads come only the hub's wakers of the session's front end (they post to this
// loop) and, in tests, the ClosedSignal's close (ThrottledStream posts it here).
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::unique_ptr<ConnectionStream> stream,
             SshStart start)
      : executor_(std::move(executor)),
        stream_(std::move(stream)),
        config_owner_(std::move(start.config)),
        config_(*config_owner_),
        auth_(std::move(start.auth)),
        handler_(
            std::move(start.address_key),
            [auth = auth_.get()](std::string_view user) { return auth->is_admin_name(user); },
            std::move(start.session_started)),
        identified_callback_(std::move(start.identified)),
        start_session_(std::move(start.start_session)),
        out_of_descriptors_(std::move(start.out_of_descriptors)),
        pair_(executor_),
        wake_(executor_),
        hold_timer_(executor_),
        drain_timer_(executor_),
        input_gate_(executor_) {}

  asio::awaitable<void> run();
  // After an exception escaped run() (a bug): lets go of libssh and closes both streams,
  // so the pumps and the session task end too. Nothing is sent to the client.
  void abandon();

 private:
  bool set_up();
  void install_callbacks();
  asio::awaitable<End> drive();
  enum class Polled { Closed, Idle, Busy };
  Polled poll_libssh();
  void after_poll();
  void move_channel_input();
  bool move_channel_output();
  asio::awaitable<void> finish(End end);
  // The session channel is gone and libssh's session freed (its end of the pair closes).
  void drop_libssh();
  void close_streams();
  // A pump's completion: an exception it let escape (a bug) is logged and ends the
  // connection as if both pumps had ended.
  void pump_ended(std::exception_ptr e);
  asio::awaitable<void> pump_in();
  asio::awaitable<void> pump_out();
  // pump_in's bytes that libssh's end could not take yet; false when that end is gone.
  asio::awaitable<bool> write_rest_to_libssh();
  // pump_out's bytes that TCP could not take yet; false when the stream failed.
  asio::awaitable<bool> write_rest_to_tcp();

  // Wakes the loop. Besides the timers and the session's ChannelCore, the pumps are the
  // only ones who see libssh's end of the socketpair change: pump_in after writing into
  // it (readable for libssh), pump_out after reading from it while libssh has output
  // waiting (writable for libssh). Asio never watches libssh's descriptor.
  void poke() { wake_.notify(); }
  // The same, when libssh's end may have become readable or writable: the loop lets
  // libssh poll its descriptor only then.
  void poke_libssh() {
    poll_due_ = true;
    wake_.notify();
  }
  // libssh holds output it could not yet write to the socketpair.
  bool libssh_output_pending() const;
  // A poll of libssh's end would let output move: bytes held, or, before DISCONNECT, a
  // wait for room that no poll has seen yet.
  bool libssh_needs_room() const;
  // Moves what libssh just wrote to its end on to TCP at once, while pump_out waits with
  // nothing in hand: the bytes then cost no readiness wake and no re-arm of its wait.
  void send_output_now();
  // Hands pump_out what send_output_now could not finish (or its failure).
  void wake_pump_out();
  // The ChannelCore's wake: the session task runs on this loop too.
  std::function<void()> session_waker();

  // Authentication bookkeeping shared by every method.
  void note_activity() { last_activity_ = SteadyClock::now(); }
  void refused(bool first_none);
  void accepted() { authenticated_ = true; }

  // libssh callbacks (userdata is the Connection). Each body runs under guarded(): what it
  // throws is kept in callback_failure_, libssh gets the callback's refusal, and the loop
  // rethrows it (rethrow_callback_failure) once libssh has returned.
  static Connection& self(void* userdata) { return *static_cast<Connection*>(userdata); }
  template <typename R, typename Body>
  static R guarded(void* ud, R refusal, Body&& body) noexcept {
    Connection& c = self(ud);
    return guard_callback(c.callback_failure_, refusal, [&] { return body(c); });
  }
  template <typename Body>
  static void guarded(void* ud, Body&& body) noexcept {
    Connection& c = self(ud);
    guard_callback(c.callback_failure_, [&] { body(c); });
  }
  // Called after every call into libssh that can run callbacks. The exception then ends
  // the connection as any other of its task: logged once, and abandon().
  void rethrow_callback_failure() {
    if (callback_failure_) std::rethrow_exception(std::exchange(callback_failure_, nullptr));
  }
  static int on_auth_none(ssh_session, const char* user, void* ud);
  static int on_auth_password(ssh_session, const char* user, const char* password, void* ud);
  static int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key,
                            char signature_state, void* ud);
  static ssh_string on_gssapi_select_oid(ssh_session, const char* user, int n_oid, ssh_string* oids,
                                         void* ud);
  static int on_message(ssh_session, ssh_message message, void* ud);
  static ssh_channel on_channel_open(ssh_session, void* ud);
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void on_eof(ssh_session, ssh_channel, void* ud);
  static void on_close(ssh_session, ssh_channel, void* ud);
  static int on_pty(ssh_session, ssh_channel, const char* term, int cols, int rows, int px_w,
                    int px_h, void* ud);
  static int on_window_change(ssh_session, ssh_channel, int cols, int rows, int px_w, int px_h,
                              void* ud);
  static int on_shell(ssh_session, ssh_channel, void* ud);
  static int on_exec(ssh_session, ssh_channel, const char* command, void* ud);
  static int on_subsystem(ssh_session, ssh_channel, const char* name, void* ud);
  static int on_env(ssh_session, ssh_channel, const char* name, const char* value, void* ud);
  // Records a request for the session task and gives libssh its answer.
  int request(ChannelRequest kind, ChannelMessage message);

  asio::any_io_executor executor_;  // the connection's loop: everything here runs on it
  std::unique_ptr<ConnectionStream> stream_;
  std::shared_ptr<const SshConfig> config_owner_;
  const SshConfig& config_;  // kept alive by config_owner_
  std::shared_ptr<const AuthPolicy> auth_;
  SshHandler handler_;
  std::function<void()> identified_callback_;
  SessionStarter start_session_;
  std::function<void()> out_of_descriptors_;

  asio::local::stream_protocol::socket pair_;  // our end of the socketpair (non-blocking)
  ui::Wake wake_;                              // the loop's sleep
  asio::steady_timer hold_timer_;              // delays output after a refused attempt
  asio::steady_timer drain_timer_;             // bounds the final drain
  asio::steady_timer input_gate_;              // holds pump_in while libssh's output waits
  SessionPtr session_;
  EventPtr event_;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};

  std::exception_ptr callback_failure_;  // the first exception a callback threw

  // Loop state.
  // libssh's end may have bytes to read or room to write since libssh last polled it.
  // Without it a turn skips the poll (one system call per turn on the busiest path).
  bool poll_due_ = true;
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

  // Pumps. Bytes wait here only when the far side was full (rare); the pumps read into
  // the loop's scratch buffer, so an idle connection holds no buffer.
  bool pump_in_done_ = false;
  bool pump_out_done_ = false;
  std::string in_rest_;         // read from TCP, not yet taken by libssh's end
  std::string out_rest_;        // read from libssh's end, not yet taken by TCP
  bool out_parked_ = false;     // pump_out waits for readability with nothing in hand
  bool out_failed_ = false;     // send_output_now met a TCP error: pump_out ends
  bool input_gated_ = false;    // pump_in waits on input_gate_
  bool disconnecting_ = false;  // finish() flushes before DISCONNECT
};
}  // namespace kestro::server::ssh

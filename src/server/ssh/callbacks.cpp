// The libssh callbacks of a connection (they only record, or answer as the SSH handler
// decides) and the moves between libssh's session channel and the session's ChannelCore.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "server/ssh/connection_impl.h"
#include "server/ssh/keys.h"

namespace kestro::server::ssh {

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
  return guarded(ud, SSH_AUTH_DENIED, [&](Connection& c) {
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
  });
}

// Passwords are never accepted.
int Connection::on_auth_password(ssh_session, const char*, const char*, void* ud) {
  return guarded(ud, SSH_AUTH_DENIED, [](Connection& c) {
    c.note_activity();
    c.refused(false);
    return SSH_AUTH_DENIED;
  });
}

int Connection::on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key,
                               char signature_state, void* ud) {
  return guarded(ud, SSH_AUTH_DENIED, [&](Connection& c) {
    c.note_activity();
    std::string_view name = user ? user : "";
    bool listed = key != nullptr && c.auth_->is_admin_key(key);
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
  });
}

ssh_string Connection::on_gssapi_select_oid(ssh_session, const char*, int, ssh_string*, void* ud) {
  return guarded(ud, ssh_string{}, [](Connection& c) {
    c.note_activity();
    c.refused(false);
    return ssh_string{};
  });
}

// Everything the callbacks above do not cover. 0: handled; 1: libssh sends its default
// (negative) answer.
int Connection::on_message(ssh_session, ssh_message message, void* ud) {
  return guarded(ud, 1, [&](Connection& c) {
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
    // x11-req (failure by the handler's rule) and every request, channel type or global
    // request we have no callback for: libssh's default refusal.
    return 1;
  });
}

// ------------------------------------------------------------------------- channels --

ssh_channel Connection::on_channel_open(ssh_session s, void* ud) {
  return guarded(ud, ssh_channel{}, [&](Connection& c) -> ssh_channel {
    c.note_activity();
    // A session only for an authenticated client, and only one per connection. A refusal
    // makes libssh answer CHANNEL_OPEN_FAILURE with code 1 (administratively prohibited)
    // and an empty description: its API has no way to set the text.
    if (!c.authenticated_ || !c.handler_.channel_open_session()) return nullptr;
    // What can throw comes before libssh's channel, so that a failure leaves no channel.
    auto core = std::make_shared<ChannelCore>(c.executor_, c.session_waker());
    c.channel_ = ssh_channel_new(s);
    if (!c.channel_) return nullptr;
    ssh_set_channel_callbacks(c.channel_, &c.channel_callbacks_);
    c.core_ = std::move(core);
    c.session_to_start_ = true;
    return c.channel_;
  });
}

int Connection::request(ChannelRequest kind, ChannelMessage message) {
  note_activity();
  if (core_) core_->push_inbound(std::move(message));
  return SshHandler::channel_request(kind) ? 0 : 1;
}

int Connection::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                        void* ud) {
  // On a failure nothing is taken; the connection ends anyway.
  return guarded(ud, 0, [&](Connection& c) {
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
  });
}

void Connection::on_eof(ssh_session, ssh_channel, void* ud) {
  guarded(ud, [](Connection& c) {
    c.note_activity();
    c.eof_pending_ = true;
  });
}

void Connection::on_close(ssh_session, ssh_channel, void* ud) {
  guarded(ud, [](Connection& c) {
    c.note_activity();
    c.close_pending_ = true;
  });
}

// The pty and window-change callbacks' refusal value is -1, the other requests' 1.
int Connection::on_pty(ssh_session, ssh_channel, const char* term, int cols, int rows, int px_w,
                       int px_h, void* ud) {
  return guarded(ud, -1, [&](Connection& c) {
    PtyRequest pty{term ? term : "", static_cast<std::uint32_t>(cols),
                   static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(px_w),
                   static_cast<std::uint32_t>(px_h)};
    return c.request(ChannelRequest::Pty, std::move(pty)) == 0 ? 0 : -1;
  });
}

int Connection::on_window_change(ssh_session, ssh_channel, int cols, int rows, int px_w, int px_h,
                                 void* ud) {
  return guarded(ud, -1, [&](Connection& c) {
    c.note_activity();
    if (c.core_) {
      c.core_->push_inbound(
          WindowChange{static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows),
                       static_cast<std::uint32_t>(px_w), static_cast<std::uint32_t>(px_h)});
    }
    return 0;  // window-change never wants a reply
  });
}

int Connection::on_shell(ssh_session, ssh_channel, void* ud) {
  return guarded(ud, 1,
                 [](Connection& c) { return c.request(ChannelRequest::Shell, ShellRequest{}); });
}

int Connection::on_exec(ssh_session, ssh_channel, const char* command, void* ud) {
  return guarded(ud, 1, [&](Connection& c) {
    return c.request(ChannelRequest::Exec, ExecRequest{command ? command : ""});
  });
}

int Connection::on_subsystem(ssh_session, ssh_channel, const char* name, void* ud) {
  return guarded(ud, 1, [&](Connection& c) {
    return c.request(ChannelRequest::Subsystem, SubsystemRequest{name ? name : ""});
  });
}

int Connection::on_env(ssh_session, ssh_channel, const char* name, const char* value, void* ud) {
  return guarded(ud, 1, [&](Connection& c) {
    return c.request(ChannelRequest::Env, EnvRequest{name ? name : "", value ? value : ""});
  });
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
// added while it still has unsent bytes. True when libssh was handed anything.
bool Connection::move_channel_output() {
  if (!core_) return false;
  bool moved = false;
  for (auto& item : core_->take_output()) output_.push_back(std::move(item));
  ssh_session s = session_.get();
  while (!output_.empty()) {
    OutItem& item = output_.front();
    if (closed_by_us_) {
      if (auto* d = std::get_if<OutData>(&item))
        core_->output_taken(d->bytes.size() - output_offset_);
      output_offset_ = 0;
      output_.pop_front();
      continue;
    }
    if (auto* d = std::get_if<OutData>(&item)) {
      if (ssh_get_status(s) & SSH_WRITE_PENDING) return moved;
      std::size_t left = d->bytes.size() - output_offset_;
      std::size_t window = ssh_channel_window_size(channel_);
      if (left > 0 && window == 0) {
        if (!ssh_channel_is_open(channel_)) {
          core_->output_taken(left);  // the client closed: the bytes have nowhere to go
          output_offset_ = 0;
          output_.pop_front();
          continue;
        }
        return moved;  // the client's window is full; it grows after a later dopoll
      }
      std::size_t n = std::min(left, window);
      int written = n == 0 ? 0
                           : ssh_channel_write(channel_, d->bytes.data() + output_offset_,
                                               static_cast<uint32_t>(n));
      if (written < 0) {
        core_->output_taken(left);
        output_offset_ = 0;
        output_.pop_front();
        continue;
      }
      moved = moved || written > 0;
      output_offset_ += static_cast<std::size_t>(written);
      core_->output_taken(static_cast<std::size_t>(written));
      if (output_offset_ < d->bytes.size()) return moved;  // re-key or window: try later
      output_offset_ = 0;
      output_.pop_front();
      continue;
    }
    // Requests after data: their failures (channel already closed) are ignored.
    if (auto* st = std::get_if<OutExitStatus>(&item)) {
      if (ssh_channel_is_open(channel_))
        ssh_channel_request_send_exit_status(channel_, static_cast<int>(st->status));
    } else if (std::holds_alternative<OutEof>(item)) {
      if (ssh_channel_is_open(channel_)) ssh_channel_send_eof(channel_);
    } else if (std::holds_alternative<OutClose>(item)) {
      ssh_channel_close(channel_);
      closed_by_us_ = true;
      core_->set_gone();
    }
    moved = true;
    output_.pop_front();
  }
  return moved;
}

}  // namespace kestro::server::ssh

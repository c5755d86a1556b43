// SshHandler: the decisions an SSH connection needs from us — who may log in by which
// method, who becomes administrator, which session channel starts the chat session and
// which channel requests succeed. Plain logic: the libssh bridge (src/server/ssh/) asks,
// answers the client as told and does the key comparison itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestro::server {

// The answer to one authentication request.
enum class AuthAnswer {
  Accept,
  Refuse,               // the list of methods that can continue stays as it was
  RefusePublicKeyOnly,  // refuse, and from now on name "publickey" as the only method
};

enum class ChannelRequest { Pty, Shell, Exec, Subsystem, Env, X11, Other };

// One per connection, used from the connection's loop only (no locking).
class SshHandler {
 public:
  // `is_admin_name` tells whether a user name is the administrator's (it is false for
  // every name when no administrator key is loaded). `session_started` is the flag shared
  // with the connection's channel time limit; it is set when the first session channel
  // is accepted.
  SshHandler(std::string address_key, std::function<bool(std::string_view)> is_admin_name,
             std::shared_ptr<std::atomic<bool>> session_started);

  // Method "none": the administrator name is refused with "publickey" as the only method
  // left; any other name is recorded and accepted.
  AuthAnswer auth_none(std::string_view user);
  // Method "keyboard-interactive" (request or info response): the administrator name is
  // refused; any other name is recorded and accepted at once, without prompts.
  AuthAnswer auth_keyboard_interactive(std::string_view user);
  // A public key offered before use; `listed` tells whether it is an administrator key.
  AuthAnswer auth_publickey_offered(std::string_view user, bool listed) const;
  // A public key whose signature libssh verified: the administrator logs in.
  AuthAnswer auth_publickey_proven(std::string_view user, bool listed);

  // A session channel is opened: true (accept, start the session task) the first time,
  // false for every later one, also after the first has closed.
  bool channel_open_session();

  // Success for pty-req, shell, exec and subsystem; failure for everything else.
  static bool channel_request(ChannelRequest request);

  const std::string& address_key() const { return address_key_; }
  // The name of the last accepted authentication, letter case kept; empty until then.
  const std::string& user() const { return user_; }
  bool is_admin() const { return is_admin_; }
  bool session_opened() const { return session_opened_; }

 private:
  std::string address_key_;
  std::string user_;
  std::function<bool(std::string_view)> is_admin_name_;
  std::shared_ptr<std::atomic<bool>> session_started_;
  bool is_admin_ = false;
  bool session_opened_ = false;
};

}  // namespace kestro::server

// SshHandler: authentication and channel decisions.
#include "server/handler.h"

#include <utility>

namespace kestro::server {

SshHandler::SshHandler(std::string address_key, std::function<bool(std::string_view)> is_admin_name,
                       std::shared_ptr<std::atomic<bool>> session_started)
    : address_key_(std::move(address_key)),
      is_admin_name_(std::move(is_admin_name)),
      session_started_(std::move(session_started)) {}

// An admin name gets the answer that leaves it only public keys; any other name is accepted with
// no credential and becomes user_.
AuthAnswer SshHandler::auth_none(std::string_view user) {
  if (is_admin_name_(user)) return AuthAnswer::RefusePublicKeyOnly;
  user_.assign(user);
  return AuthAnswer::Accept;
}

// Same rule as auth_none, except that an admin name is refused outright.
AuthAnswer SshHandler::auth_keyboard_interactive(std::string_view user) {
  if (is_admin_name_(user)) return AuthAnswer::Refuse;
  user_.assign(user);
  return AuthAnswer::Accept;
}

// Only answers whether the offered key would do; user_ and is_admin_ stay unset until the
// signature is proven.
AuthAnswer SshHandler::auth_publickey_offered(std::string_view user, bool listed) const {
  return listed && is_admin_name_(user) ? AuthAnswer::Accept : AuthAnswer::Refuse;
}

// The only path that sets is_admin_: the key must be listed and the name an admin name.
AuthAnswer SshHandler::auth_publickey_proven(std::string_view user, bool listed) {
  if (!listed || !is_admin_name_(user)) return AuthAnswer::Refuse;
  user_.assign(user);
  is_admin_ = true;
  return AuthAnswer::Accept;
}

// Only the first session channel opens; later ones are refused. The shared flag is set before
// answering true.
bool SshHandler::channel_open_session() {
  if (session_opened_) return false;
  session_opened_ = true;
  session_started_->store(true);
  return true;
}

bool SshHandler::channel_request(ChannelRequest request) {
  switch (request) {
    case ChannelRequest::Pty:
    case ChannelRequest::Shell:
    case ChannelRequest::Exec:
    case ChannelRequest::Subsystem:
      return true;
    case ChannelRequest::Env:
    case ChannelRequest::X11:
    case ChannelRequest::Other:
      return false;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

}  // namespace kestro::server

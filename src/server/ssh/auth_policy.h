// AuthPolicy: the two questions the SSH side asks the server while it authenticates a
// client. The answers come from set-up data that never changes afterwards, so any loop
// may ask without locking.
#pragma once

#include <string_view>

struct ssh_key_struct;  // libssh's ssh_key

namespace kestro::server::ssh {

class AuthPolicy {
 public:
  virtual ~AuthPolicy() = default;

  // The user name (as the client sent it) is the administrator's; false for every name
  // when no administrator key is loaded.
  virtual bool is_admin_name(std::string_view user) const = 0;
  // `key` is one of the administrator keys (same type, same public key).
  virtual bool is_admin_key(const ssh_key_struct* key) const = 0;
};

}  // namespace kestro::server::ssh

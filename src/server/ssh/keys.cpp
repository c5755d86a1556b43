// SSH keys through libssh: the host key file, authorized_keys parsing, key comparison.
#include "server/ssh/keys.h"

#include <libssh/libssh.h>

namespace kestro::server::ssh {

void KeyDeleter::operator()(ssh_key_struct* key) const noexcept { ssh_key_free(key); }

KeyPtr dup_key(const ssh_key_struct* key) {
  return KeyPtr(ssh_key_dup(const_cast<ssh_key_struct*>(key)));
}

}  // namespace kestro::server::ssh

// Applying the SshConfig to libssh: a bind per connection, then the session options.
#include "server/ssh/libssh_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kestro::server::ssh {

namespace {

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool set(ssh_bind bind, ssh_bind_options_e option, const void* value) {
  return ssh_bind_options_set(bind, option, value) == SSH_OK;
}

// A fresh bind per connection: ssh_bind_accept_fd imports the keys into the bind on
// first use, so a shared bind would need a lock around every accept. A bind costs a few
// string copies and one copy of the Ed25519 key; the session keeps its own copies, so the
// bind is freed right after the accept.
BindPtr make_bind(const SshConfig& config) {
  BindPtr bind(ssh_bind_new());
  if (!bind) return nullptr;
  ssh_bind b = bind.get();
  // Never read /etc/ssh/libssh_server_config: every setting comes from us.
  bool process_config = false;
  KeyPtr key = dup_key(config.host_key.get());
  if (!key) return nullptr;
  bool ok = set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config) &&
            set(b, SSH_BIND_OPTIONS_BANNER, config.banner.c_str());
  // The bind takes the key over, also when it refuses it.
  ok = ok && set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key.release());
  // libssh 0.10 implements no post-quantum key exchange: it drops
  // "mlkem768x25519-sha256" from the list, so curve25519-sha256 is the first offered.
  // It answers the strict-kex marker on its own.
  ok = ok && set(b, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, config.hostkey_algorithms.c_str()) &&
       set(b, SSH_BIND_OPTIONS_KEY_EXCHANGE, config.kex_algorithms.c_str()) &&
       set(b, SSH_BIND_OPTIONS_CIPHERS_C_S, config.ciphers.c_str()) &&
       set(b, SSH_BIND_OPTIONS_CIPHERS_S_C, config.ciphers.c_str()) &&
       set(b, SSH_BIND_OPTIONS_HMAC_C_S, config.macs.c_str()) &&
       set(b, SSH_BIND_OPTIONS_HMAC_S_C, config.macs.c_str()) &&
       // Without this list libssh also accepts SHA-1 "ssh-rsa" signatures.
       set(b, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, config.pubkey_accepted_types.c_str());
  if (!ok) return nullptr;
  return bind;
}

}  // namespace

SessionPtr accept_fd(ssh_bind bind, SessionPtr session, int fd, AcceptCall accept) {
  // `fd` stays ours throughout; libssh gets a duplicate of it.
  const int given = bind && session ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (given != -1 && accept(bind, session.get(), given) == SSH_OK) {
    ::close(fd);
    return session;
  }
  session.reset();  // closes `given` if libssh had stored it
  // `given` still names our socket only if libssh never stored it: `fd` keeps that socket
  // alive, so a number libssh closed and another loop reused names some other file.
  // Closing it again would close that loop's descriptor.
  if (given != -1 && same_file(given, fd)) ::close(given);
  ::close(fd);
  return nullptr;
}

SessionPtr accept_session(const SshConfig& config, int fd) {
  BindPtr bind = make_bind(config);
  SessionPtr session = accept_fd(bind.get(), SessionPtr(ssh_new()), fd);
  if (!session) return nullptr;
  ssh_session s = session.get();
  ssh_set_blocking(s, 0);
  // libssh offers zlib unless told otherwise; compression is a decompression-bomb risk.
  bool ok = ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, config.compression.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, config.compression.c_str()) == SSH_OK;
  if (config.rekey_bytes > 0) {
    std::uint64_t bytes = config.rekey_bytes;
    ok = ok && ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &bytes) == SSH_OK;
  }
  if (config.rekey_time.count() > 0) {
    // libssh 0.10 tests the re-key time only when it sends a packet, so a quiet
    // connection re-keys late; the 30 s keep-alives bound how late.
    auto seconds = static_cast<std::uint32_t>(config.rekey_time.count());
    ok = ok && ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &seconds) == SSH_OK;
  }
  if (!ok) return nullptr;
  return session;
}

}  // namespace kestro::server::ssh

// The SSH-2 server configuration's values. Applying them to libssh is the bridge's job.
#include "server/ssh/config.h"

#include <array>

#include "server/config.h"

namespace kestro::server::ssh {

namespace {

// Signature algorithms a client may log in with, in order of preference.
constexpr std::array<std::string_view, 6> kLoginSignatures = {
    "ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};

// The key type that signs with an algorithm: RFC 8332's rsa-sha2-* use "ssh-rsa" keys;
// every other algorithm here is named after its key type.
std::string_view key_type_of(std::string_view signature) {
  return signature.starts_with("rsa-sha2-") ? std::string_view("ssh-rsa") : signature;
}

}  // namespace

bool accepts_login_key_type(std::string_view key_type) {
  for (const auto s : kLoginSignatures) {
    if (key_type_of(s) == key_type) return true;
  }
  return false;
}

SshConfig make_ssh_config(KeyPtr host_key, const ServerConfig& config, bool admin_keys_loaded) {
  SshConfig c;
  c.host_key = std::move(host_key);
  c.banner = "KESTRO";
  c.auth_methods = {"none", "keyboard-interactive"};
  if (admin_keys_loaded) c.auth_methods.emplace_back("publickey");
  c.reject_delay = std::chrono::milliseconds(300);
  c.first_none_delay = std::chrono::milliseconds(0);
  c.max_auth_attempts = 6;
  c.hostkey_algorithms = "ssh-ed25519";
  c.kex_algorithms =
      "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
      "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
      "ext-info-s,kex-strict-s-v00@openssh.com";
  c.ciphers =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
      "aes256-ctr,aes192-ctr,aes128-ctr";
  c.macs =
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,"
      "hmac-sha2-512";
  c.compression = "none";
  for (const auto s : kLoginSignatures) {
    if (!c.pubkey_accepted_types.empty()) c.pubkey_accepted_types += ',';
    c.pubkey_accepted_types += s;
  }
  c.rekey_bytes = 1073741824;
  c.rekey_time = std::chrono::seconds(3600);
  c.channel_window = 2097152;
  c.max_packet = 32768;
  c.channel_queue = 100;
  c.event_queue = 10;
  if (config.inactivity_timeout.count() > 0) c.inactivity_timeout = config.inactivity_timeout;
  c.keepalive_interval = std::chrono::seconds(30);
  c.keepalive_unlimited = true;
  c.tcp_nodelay = true;
  return c;
}

}  // namespace kestro::server::ssh

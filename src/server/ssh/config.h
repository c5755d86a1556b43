// SshConfig: the one SSH-2 server configuration every connection uses, built once at
// set-up from the host key and the ServerConfig. The libssh bridge turns it into the
// bind and session options of each connection; nothing here changes after set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ssh/keys.h"

namespace kestro::server {
struct ServerConfig;
}

namespace kestro::server::ssh {

struct SshConfig {
  // The one host key (private). SSH_BIND_OPTIONS_IMPORT_KEY takes ownership, so the
  // bridge hands libssh a dup_key() copy and keeps this one.
  KeyPtr host_key;

  std::string banner;  // "KESTRO": the identification line is "SSH-2.0-KESTRO"

  // Offered in this order: "none", "keyboard-interactive", and "publickey" only when at
  // least one administrator key was loaded. libssh names them in a failure in its own
  // fixed order ("publickey" first) and, as it must, never names "none".
  std::vector<std::string> auth_methods;
  std::chrono::milliseconds reject_delay{0};      // before answering a refused attempt
  std::chrono::milliseconds first_none_delay{0};  // for a first attempt using "none"
  unsigned max_auth_attempts = 0;

  // Comma-separated algorithm lists in order of preference. The key-exchange list holds
  // names libssh 0.10 does not implement (post-quantum hybrid, and "ext-info-s", which it
  // never offers); libssh drops them and appends the strict-kex marker itself.
  std::string hostkey_algorithms;
  std::string kex_algorithms;
  std::string ciphers;      // both directions
  std::string macs;         // both directions
  std::string compression;  // both directions: "none" only
  // Client signature algorithms accepted for publickey authentication (no SHA-1
  // "ssh-rsa"); accepts_login_key_type reads the same list.
  std::string pubkey_accepted_types;

  std::uint64_t rekey_bytes = 0;  // after this many bytes in either direction
  std::chrono::seconds rekey_time{0};
  // libssh 0.10 has no setting for these four: it confirms a session channel with its own
  // window and packet size (32000 and 35000 bytes at the open; it grows the window later by
  // its own rule) and keeps no message queues of its own. The values record the intent.
  std::uint32_t channel_window = 0;  // bytes
  std::uint32_t max_packet = 0;      // bytes
  std::size_t channel_queue = 0;     // messages per channel
  std::size_t event_queue = 0;       // events per connection

  // No inactivity time-out when empty (a configured zero).
  std::optional<std::chrono::nanoseconds> inactivity_timeout;
  std::chrono::seconds keepalive_interval{0};
  // Unanswered keep-alives never end the connection.
  bool keepalive_unlimited = true;
  bool tcp_nodelay = true;
};

// The configuration of every table row, holding `host_key`. `admin_keys_loaded` decides
// whether "publickey" is offered.
SshConfig make_ssh_config(KeyPtr host_key, const ServerConfig& config, bool admin_keys_loaded);

// True when a client key of this type ("ssh-rsa", "ssh-ed25519", ...) can log in by
// publickey: one of the accepted signature algorithms signs with it. A listed key of any
// other type would be told it is acceptable, and then its signed request never succeeds.
bool accepts_login_key_type(std::string_view key_type);

}  // namespace kestro::server::ssh

// ServerState: what every network task shares, built once by Server::make (setup.h).
// Address keys and TCP admission work on it (admission.cpp); the SSH side sees it only
// as its AuthPolicy.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "server/address_key.h"
#include "server/admission.h"
#include "server/ssh/auth_policy.h"
#include "server/ssh/config.h"
#include "server/ssh/keys.h"

namespace kestro::chat {
class Hub;
}

namespace kestro::server {

class ExitList;

// One per process, shared by pointer. Nothing but `conns`, `exits` and
// `out_of_descriptors` changes after Server::make returns; each has its own lock, the rest
// is read without locking.
struct ServerState : std::enable_shared_from_this<ServerState>, ssh::AuthPolicy {
  BanKey ban_key{};
  std::vector<ssh::PublicKey> admin_keys;  // file order
  std::string admin_user;                  // lower-cased
  std::shared_ptr<chat::Hub> hub;
  std::shared_ptr<ExitList> exits;
  std::shared_ptr<const ssh::SshConfig> ssh_config;
  // Taken by admission, guard release and the shutdown drain; never held across a wait,
  // and no other lock is taken under it.
  mutable std::mutex conns_mutex;
  ConnCounts conns;
  std::uint64_t max_tcp_per_ip = 0;
  std::uint64_t max_tcp_total = 0;  // at most what the descriptor limit holds
  std::uint64_t max_tcp_onion = 0;
  std::uint64_t read_rate = 0;   // bytes per second, 0 = unlimited
  std::uint64_t read_burst = 0;  // bytes, at least read_rate
  // An accept or a connection's socketpair failed for lack of descriptors.
  core::RateLimitedLog out_of_descriptors{"out of descriptors", std::chrono::seconds(10)};

  // kOnionKey for an Onion listener or a Tor exit address; otherwise hex of the first 12
  // bytes of HMAC-SHA256(ban_key, address) where an IPv6 address counts by its /64.
  AddressKey address_key(ListenerKind kind, const asio::ip::address& addr) const;

  // Admits one TCP connection for `key` unless its per-key limit (max_tcp_onion for
  // kOnionKey, else max_tcp_per_ip) or max_tcp_total is reached; nothing on refusal.
  // The state must be owned by a shared_ptr.
  std::optional<ConnGuard> admit_tcp(const AddressKey& key);

  // Admitted TCP connections now open (for the shutdown drain).
  std::uint64_t open_connections() const;

  // True when at least one administrator key is loaded and the lower-cased user name
  // equals admin_user byte for byte.
  bool is_admin_name(std::string_view user) const override;
  // True when `key` is one of admin_keys.
  bool is_admin_key(const ssh_key_struct* key) const override;
};

}  // namespace kestro::server

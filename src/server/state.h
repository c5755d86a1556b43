// Server set-up: ServerState (what every network task shares), the Server that serve
// owns, and Server::make, which fills in defaults, restores bans, loads the administrator
// keys and the host key and builds the SSH configuration. Address keys and TCP admission
// work on this state; the accept loops and connection tasks live in accept.cpp.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "server/config.h"
#include "server/result.h"
#include "server/ssh/config.h"
#include "server/ssh/keys.h"

namespace kestro::chat {
class Hub;
}

namespace kestro::server {

// The anonymous identity of a peer: 24 lower-case hex digits, or kOnionKey.
using AddressKey = std::string;
inline constexpr std::string_view kOnionKey = "onion";

// The secret under which address keys are derived.
using BanKey = std::array<std::uint8_t, 32>;

// Attached to every bound listener.
enum class ListenerKind : std::uint8_t {
  Main = 0,   // the main and alternate listeners: key from the peer address
  Onion = 1,  // the onion and relay listeners: always kOnionKey
};

// An IPv4-mapped IPv6 address as its IPv4 address; every other address unchanged.
asio::ip::address unmap_address(const asio::ip::address& addr);

// The Tor exit addresses: empty until the refresher's first accepted download, then
// replaced as a whole. Read at every accept on a Main listener. Thread-safe.
class ExitList {
 public:
  // Swaps the whole set in under the write lock; IPv4-mapped addresses are stored as IPv4.
  void replace(std::unordered_set<asio::ip::address> addrs);
  // Membership under the read lock; `addr` is unmapped first.
  bool contains(const asio::ip::address& addr) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<asio::ip::address> addrs_;
};

// TCP connections admitted and still open; lives under ServerState::conns_mutex.
struct ConnCounts {
  std::unordered_map<AddressKey, std::uint64_t> per_key;  // only keys with a count >= 1
  std::uint64_t total = 0;
};

struct ServerState;

// Proof of one TCP admission, made only by ServerState::admit_tcp. Gives the admission
// back exactly once: at release() or, failing that, on destruction. Movable, not copyable.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&& other) noexcept;
  ConnGuard& operator=(ConnGuard&& other) noexcept;
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard();

  void release();
  const AddressKey& key() const { return key_; }

 private:
  friend struct ServerState;
  ConnGuard(AddressKey key, std::shared_ptr<ServerState> state);

  AddressKey key_;
  std::shared_ptr<ServerState> state_;  // null once released
};

// One per process, shared by pointer. Nothing but `conns` and `exits` changes after
// Server::make returns; both have their own locks, the rest is read without locking.
struct ServerState : std::enable_shared_from_this<ServerState> {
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
  std::uint64_t max_tcp_total = 0;
  std::uint64_t max_tcp_onion = 0;
  std::uint64_t read_rate = 0;   // bytes per second, 0 = unlimited
  std::uint64_t read_burst = 0;  // bytes, at least read_rate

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
  bool is_admin_name(std::string_view user) const;
};

struct Server {
  ServerConfig config;  // as passed in, with the defaults written into it
  std::shared_ptr<ServerState> state;

  // Builds the server from the configuration: defaults, ban key and ban file, admin
  // keys, host key, SSH configuration. Files it writes on the way (ban.key, host key and
  // its ".pub") stay even when a later step fails. Errors are the start-up texts
  // ("ban file: ...", "ban key: ...", "admin keys: ...", "host key: ...").
  static Result<Server> make(std::shared_ptr<chat::Hub> hub, ServerConfig config,
                             const core::Clock& clock = core::Clock::system());
};

// The host key's public half: `path` with ".pub" appended (no extension replaced).
std::filesystem::path pub_key_path(const std::filesystem::path& path);

// Where "ban.key" lies for a ban file: in the ban file's directory ("." when it has none).
std::filesystem::path ban_key_path(const std::filesystem::path& ban_file);

}  // namespace kestro::server

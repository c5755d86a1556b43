// Address keys, the Tor exit set and TCP admission on the shared ServerState. The accept
// loops and connection tasks that use them live in accept.cpp.
#include "server/admission.h"

#include <span>

#include "core/hex.h"
#include "core/hmac.h"
#include "core/unicode.h"
#include "server/address_key.h"
#include "server/exit_list.h"
#include "server/state.h"

namespace kestro::server {

asio::ip::address unmap_address(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

void ExitList::replace(std::unordered_set<asio::ip::address> addrs) {
  // Folding here, before the lock, keeps the writers' hold short and stores a mapped and a plain
  // IPv4 address as one entry, as contains looks them up unmapped.
  std::unordered_set<asio::ip::address> folded;
  folded.reserve(addrs.size());
  for (const auto& a : addrs) folded.insert(unmap_address(a));
  std::unique_lock lock(mu_);
  // The lock is released before folded, now holding the old set, is destroyed, so freeing it never
  // blocks readers.
  addrs_.swap(folded);
}

bool ExitList::contains(const asio::ip::address& addr) const {
  const auto a = unmap_address(addr);
  std::shared_lock lock(mu_);
  return addrs_.contains(a);
}

std::size_t ExitList::size() const {
  std::shared_lock lock(mu_);
  return addrs_.size();
}

ConnGuard::ConnGuard(AddressKey key, std::shared_ptr<ServerState> state)
    : key_(std::move(key)), state_(std::move(state)) {}

ConnGuard::ConnGuard(ConnGuard&& other) noexcept
    : key_(std::move(other.key_)), state_(std::move(other.state_)) {}

ConnGuard& ConnGuard::operator=(ConnGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ConnGuard::~ConnGuard() { release(); }

void ConnGuard::release() {
  // A moved-from or already released guard has no state, so the destructor after release does
  // nothing twice.
  if (!state_) return;
  {
    std::lock_guard lock(state_->conns_mutex);
    auto& counts = state_->conns;
    --counts.total;
    if (auto it = counts.per_key.find(key_); it != counts.per_key.end()) {
      if (it->second > 1) {
        --it->second;
      } else {
        // Dropping a key at zero keeps per_key to keys with open connections; admit_tcp reads a
        // missing key as 0.
        counts.per_key.erase(it);
      }
    }
  }
  state_.reset();
}

AddressKey ServerState::address_key(ListenerKind kind, const asio::ip::address& addr) const {
  const auto a = unmap_address(addr);
  // Every non-Main peer, and below every Tor exit, shares the one key, so max_tcp_onion caps them
  // together.
  if (kind != ListenerKind::Main) return AddressKey(kOnionKey);
  if (exits && exits->contains(a)) return AddressKey(kOnionKey);

  std::array<std::uint8_t, 16> msg{};
  std::size_t len = 0;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), msg.begin());
    len = 4;
  } else {
    // One key per /64: the interface half is zeroed.
    const auto b = a.to_v6().to_bytes();
    // msg stays zeroed past the first 8 bytes and the length is 16, so 2001:db8::1 and 2001:db8::2
    // give one key, and no IPv6 message is ever the same as a 4-byte IPv4 one.
    std::copy(b.begin(), b.begin() + 8, msg.begin());
    len = 16;
  }
  const auto tag = core::hmac_sha256(ban_key, std::span<const std::uint8_t>(msg.data(), len));
  // The first 12 bytes of the tag, as the 24 hex digits of an AddressKey.
  return core::hex_lower(std::span<const std::uint8_t>(tag.data(), 12));
}

std::optional<ConnGuard> ServerState::admit_tcp(const AddressKey& key) {
  const std::uint64_t limit = key == kOnionKey ? max_tcp_onion : max_tcp_per_ip;
  {
    std::lock_guard lock(conns_mutex);
    auto it = conns.per_key.find(key);
    const std::uint64_t n = it == conns.per_key.end() ? 0 : it->second;
    // Both limits are checked and the counts raised under one lock, so connections admitted on
    // different loops cannot both pass at the limit.
    if (n >= limit) return std::nullopt;
    if (conns.total >= max_tcp_total) return std::nullopt;
    conns.per_key[key] = n + 1;
    ++conns.total;
  }
  return ConnGuard(key, shared_from_this());
}

std::uint64_t ServerState::open_connections() const {
  std::lock_guard lock(conns_mutex);
  return conns.total;
}

bool ServerState::is_admin_name(std::string_view user) const {
  return !admin_keys.empty() && core::to_lower(user) == admin_user;
}

bool ServerState::is_admin_key(const ssh_key_struct* key) const {
  return ssh::is_listed_key(admin_keys, key);
}

}  // namespace kestro::server

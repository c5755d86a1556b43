// TCP admission's bookkeeping: the counts of admitted connections and the guard that gives
// one admission back. Admitting itself is ServerState::admit_tcp.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "server/address_key.h"

namespace kestro::server {

struct ServerState;

// TCP connections admitted and still open; lives under ServerState::conns_mutex.
struct ConnCounts {
  std::unordered_map<AddressKey, std::uint64_t> per_key;  // only keys with a count >= 1
  std::uint64_t total = 0;
};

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

}  // namespace kestro::server

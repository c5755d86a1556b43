// ExitList: the Tor exit addresses as the accept loops see them. Downloading and
// refreshing the list is tor_exits.h's.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <shared_mutex>
#include <unordered_set>

namespace kestro::server {

// Empty until the refresher's first accepted download, then replaced as a whole. Read at
// every accept on a Main listener. Thread-safe.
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

}  // namespace kestro::server

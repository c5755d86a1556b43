// The anonymous identity of a peer: the address key, the secret it is derived under, and
// the listener kind that decides how. The derivation itself is ServerState::address_key.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace kestro::server

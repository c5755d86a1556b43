// BoundListener: one bound TCP listener and the kind that decides its peers' address keys.
// Binding is serve's; accepting is accept.h's. ListenerKind itself lives in address_key.h.
#pragma once

#include <asio/ip/tcp.hpp>

#include "server/address_key.h"

namespace kestro::server {

struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  ListenerKind kind = ListenerKind::Main;
};

}  // namespace kestro::server

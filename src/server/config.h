// ServerConfig: the network side's configuration, built once by start-up from the options
// and handed to the server set-up, which gives its zero limits their defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::server {

struct ServerConfig {
  std::string addr;                                 // main listen address, e.g. ":2222"
  std::filesystem::path host_key;                   // loaded, or generated when missing
  std::string admin_user;                           // empty: the set-up uses "admin"
  std::string onion_addr;                           // empty: no onion listener
  std::string relay_addr;                           // empty: no relay listener
  std::vector<std::string> alt_addrs;               // extra main-kind listeners, in bind order
  std::optional<std::filesystem::path> admin_keys;  // authorized_keys file, if any
  std::optional<std::filesystem::path> ban_file;    // ban persistence, if any
  // SSH inactivity time-out; zero means none. Idle time-out plus 300 s, saturated at the
  // largest representable duration.
  std::chrono::nanoseconds inactivity_timeout{0};
  std::uint64_t max_tcp_per_ip = 0;  // 0: the set-up's default
  std::uint64_t max_tcp_total = 0;   // 0: the set-up's default
  std::uint64_t read_rate = 0;       // bytes per second; 0: unlimited
  std::uint64_t read_burst = 0;      // bytes
  std::uint64_t max_tcp_onion = 0;   // 0: the set-up's default
  // TCP connections the open-descriptor limit holds, if it bounds them. The set-up caps
  // the state's max_tcp_total at it, so that a connection past it is refused at once
  // instead of failing half-way for lack of descriptors; max_tcp_total here stays as
  // configured.
  std::optional<std::uint64_t> descriptor_cap;
  bool tor_exits = false;  // download the Tor exit list
};

}  // namespace kestro::server

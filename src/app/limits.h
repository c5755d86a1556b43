// Process resource limits: the open-descriptor limit raised at start-up, and how many TCP
// connections it holds. Refusing connections past that number is server's admission.
#pragma once

#include <cstdint>
#include <optional>

namespace kestro::app {

// Raises the soft RLIMIT_NOFILE to the hard limit; when the hard limit is unlimited, to the
// kernel's per-process ceiling (/proc/sys/fs/nr_open). The common default soft limit of
// 1024 is far below what the default session and connection caps need. Returns false when
// the limit could not be read or raised; it is then left as it was. Call before any thread
// starts.
bool raise_descriptor_limit();

// The soft RLIMIT_NOFILE now; none when it is unlimited or cannot be read.
std::optional<std::uint64_t> descriptor_limit();

// One TCP connection holds its socket and both ends of its socketpair to libssh.
inline constexpr std::uint64_t kDescriptorsPerConnection = 3;

// Descriptors the process holds whatever its connections: 64 for standard I/O, the signal
// pipe, the health endpoint and its 8 connections, the exit-list download, name lookups,
// ban-file writes and a margin; 3 per event loop (epoll, its wake-up eventfd, its timerfd);
// 1 per listener.
std::uint64_t descriptor_reserve(std::uint64_t loops, std::uint64_t listeners);

// TCP connections a descriptor limit holds after the reserve: (limit - reserve) / 3, and 0
// when the reserve takes it all.
std::uint64_t connections_within(std::uint64_t limit, std::uint64_t reserve);

// The descriptor limit `connections` need beside the reserve (saturating).
std::uint64_t descriptors_for(std::uint64_t connections, std::uint64_t reserve);

}  // namespace kestro::app

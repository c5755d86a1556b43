// The open-descriptor limit: raising it at start-up, and what it holds.
#include "app/limits.h"

#include <sys/resource.h>

#include <fstream>

#include "core/saturating.h"

namespace kestro::app {

using core::saturating_add;
using core::saturating_mul;

namespace {

constexpr std::uint64_t kFixedReserve = 64;
constexpr std::uint64_t kPerLoop = 3;

}  // namespace

bool raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  // Start from the hard limit; an unlimited hard limit is replaced below by the kernel ceiling.
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // No soft limit above this ceiling is accepted anyway.
    unsigned long long nr_open = 0;
    std::ifstream f("/proc/sys/fs/nr_open");
    // If the ceiling cannot be read or reads zero, give up before setrlimit, so the limit stays as
    // it was.
    if (!(f >> nr_open) || nr_open == 0) return false;
    target = static_cast<rlim_t>(nr_open);
  }
  if (lim.rlim_cur >= target) return true;  // RLIM_INFINITY is the largest value
  lim.rlim_cur = target;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

std::optional<std::uint64_t> descriptor_limit() {
  rlimit lim{};
  // An unlimited soft limit gives none, so callers never derive a connection count from
  // RLIM_INFINITY.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

// For example, 4 loops and 2 listeners give 64 + 12 + 2 = 78.
std::uint64_t descriptor_reserve(std::uint64_t loops, std::uint64_t listeners) {
  return saturating_add(saturating_add(kFixedReserve, saturating_mul(kPerLoop, loops)), listeners);
}

// The strict comparison keeps the unsigned subtraction from wrapping. For example, limit 1024 and
// reserve 78 give 946 / 3 = 315.
std::uint64_t connections_within(std::uint64_t limit, std::uint64_t reserve) {
  return limit > reserve ? (limit - reserve) / kDescriptorsPerConnection : 0;
}

// This is the inverse of connections_within: 315 connections with reserve 78 need 945 + 78 = 1023.
std::uint64_t descriptors_for(std::uint64_t connections, std::uint64_t reserve) {
  return saturating_add(saturating_mul(connections, kDescriptorsPerConnection), reserve);
}

}  // namespace kestro::app

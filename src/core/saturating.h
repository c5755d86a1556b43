// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping, for
// limits computed from options (a huge option must not wrap into a small limit).
#pragma once

#include <cstdint>
#include <limits>

namespace kestro::core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace kestro::core

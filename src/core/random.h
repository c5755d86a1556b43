// The operating system's random source (through OpenSSL). A failure is fatal: the
// process prints "system random number generator failed" and aborts, since nothing
// that needs fresh randomness (keys, nicks, file names) may go on without it.
#pragma once

#include <cstdint>
#include <span>

namespace kestro::core {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

}  // namespace kestro::core

// HMAC-SHA256 (through OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kestro::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Keyed SHA-256 digest of data. Key and data may be empty, and the process aborts if OpenSSL
// fails.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace kestro::core

// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestro::core {

// Two lower-case digits per byte, high nibble first; empty input gives "".
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kestro::core

/*
 * Checks hex_lower: empty input gives an empty string, and each byte gives two lowercase digits,
 * keeping leading zeros.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestro::core {
namespace {

TEST(HexLower, Cases) {
  EXPECT_EQ(hex_lower({}), "");
  const std::array<std::uint8_t, 4> b{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(b), "000fa5ff");
}

}  // namespace
}  // namespace kestro::core

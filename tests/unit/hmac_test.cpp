/*
 * Checks hmac_sha256 against fixed digests, compared through hex_lower, including the case of an
 * empty key and empty message.
 */
#include "core/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"

namespace kestro::core {
namespace {

// Copies each character of the text into one byte, for the key and message arguments.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4231 test cases 1 and 2.
TEST(HmacSha256, Rfc4231Vectors) {
  const std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(hex_lower(hmac_sha256(key1, bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_lower(hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, EmptyKeyAndData) {
  EXPECT_EQ(hex_lower(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace kestro::core

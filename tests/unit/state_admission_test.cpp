/*
 * Checks how ServerState turns a peer address into an admission key and how it counts open TCP
 * connections against per-key, total and onion limits. make_state gives every test a fixed HMAC
 * key and small limits: two per key, three in total and three for onion. With these, expected keys
 * can be recomputed with hmac_sha256 and each limit is reached in a few calls. admit_tcp returns a
 * ConnGuard that holds one slot until it is released or destroyed, and the tests read the shared
 * counters under conns_mutex.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"
#include "core/hmac.h"
#include "server/exit_list.h"
#include "server/state.h"

namespace kestro::server {
namespace {

using asio::ip::make_address;

std::shared_ptr<ServerState> make_state() {
  auto st = std::make_shared<ServerState>();
  // Filling the key with 0, 1, 2, … makes every address key reproducible inside the test.
  for (std::size_t i = 0; i < st->ban_key.size(); ++i)
    st->ban_key[i] = static_cast<std::uint8_t>(i);
  st->exits = std::make_shared<ExitList>();
  st->max_tcp_per_ip = 2;
  st->max_tcp_total = 3;
  st->max_tcp_onion = 3;
  return st;
}

TEST(StateAddressKey, HmacOfTheAddressBytes) {
  const auto st = make_state();
  const std::uint8_t v4[] = {192, 0, 2, 7};
  const auto tag = core::hmac_sha256(st->ban_key, v4);
  // The key is the first 12 bytes of the HMAC tag in lower-case hex, which makes 24 characters.
  const std::string want = core::hex_lower(std::span<const std::uint8_t>(tag.data(), 12));
  EXPECT_EQ(st->address_key(ListenerKind::Main, make_address("192.0.2.7")), want);
  EXPECT_EQ(want.size(), 24u);
  // The same peer over its IPv4-mapped form.
  EXPECT_EQ(st->address_key(ListenerKind::Main, make_address("::ffff:192.0.2.7")), want);
  // An IPv4-compatible address is not folded.
  EXPECT_NE(st->address_key(ListenerKind::Main, make_address("::192.0.2.7")), want);
}

TEST(StateAddressKey, OneKeyPerIpv6Slash64) {
  const auto st = make_state();
  const auto a = st->address_key(ListenerKind::Main, make_address("2001:db8:1:2::1"));
  EXPECT_EQ(a, st->address_key(ListenerKind::Main, make_address("2001:db8:1:2:ffff:1:2:3")));
  EXPECT_NE(a, st->address_key(ListenerKind::Main, make_address("2001:db8:1:3::1")));
  // Only the first 8 bytes, the /64 prefix, go into the HMAC and the other 8 message bytes stay
  // zero, so any two addresses in the same /64 share a key.
  const std::uint8_t msg[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
  const auto tag = core::hmac_sha256(st->ban_key, msg);
  EXPECT_EQ(a, core::hex_lower(std::span<const std::uint8_t>(tag.data(), 12)));
}

TEST(StateAddressKey, OnionListenerAndTorExits) {
  const auto st = make_state();
  EXPECT_EQ(st->address_key(ListenerKind::Onion, make_address("192.0.2.7")), "onion");
  const auto plain = st->address_key(ListenerKind::Main, make_address("192.0.2.7"));
  // The list holds the IPv4-mapped form, yet the plain IPv4 peer still matches, so exit lookups
  // fold mapped addresses.
  st->exits->replace({make_address("::ffff:192.0.2.7"), make_address("2001:db8::1")});
  EXPECT_EQ(st->exits->size(), 2u);
  EXPECT_EQ(st->address_key(ListenerKind::Main, make_address("192.0.2.7")), "onion");
  EXPECT_EQ(st->address_key(ListenerKind::Main, make_address("2001:db8::1")), "onion");
  // Replacing the list with an empty one brings back the normal hashed key.
  st->exits->replace({});
  EXPECT_EQ(st->address_key(ListenerKind::Main, make_address("192.0.2.7")), plain);
}

TEST(StateAdmission, PerKeyThenTotalLimits) {
  const auto st = make_state();
  auto a1 = st->admit_tcp("a");
  auto a2 = st->admit_tcp("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(st->admit_tcp("a"));  // per-key limit 2
  auto b1 = st->admit_tcp("b");
  ASSERT_TRUE(b1);
  // "c" is still under its own per-key limit, so only the total of three refuses it.
  EXPECT_FALSE(st->admit_tcp("c"));      // total limit 3
  EXPECT_FALSE(st->admit_tcp("onion"));  // total applies to onion too
  EXPECT_EQ(st->open_connections(), 3u);

  a1->release();
  EXPECT_EQ(st->open_connections(), 2u);
  {
    std::lock_guard lock(st->conns_mutex);
    EXPECT_EQ(st->conns.per_key.at("a"), 1u);
  }
  auto a3 = st->admit_tcp("a");
  EXPECT_TRUE(a3);
  a1->release();  // a second release gives nothing back
  EXPECT_EQ(st->open_connections(), 3u);
}

TEST(StateAdmission, EntryGoesWithLastGuardAndDestructorReleases) {
  const auto st = make_state();
  {
    auto g = st->admit_tcp("k");
    ASSERT_TRUE(g);
    // After the move a single guard owns the slot, so leaving the scope releases it exactly once.
    ConnGuard moved = std::move(*g);
    EXPECT_EQ(moved.key(), "k");
    EXPECT_EQ(st->open_connections(), 1u);
  }
  EXPECT_EQ(st->open_connections(), 0u);
  std::lock_guard lock(st->conns_mutex);
  // When a key's count drops to zero, its map entry is removed.
  EXPECT_TRUE(st->conns.per_key.empty());
}

TEST(StateAdmission, OnionHasItsOwnLimit) {
  auto st = make_state();
  st->max_tcp_total = 100;
  st->max_tcp_onion = 3;
  std::vector<ConnGuard> held;
  for (int i = 0; i < 3; ++i) {
    auto g = st->admit_tcp("onion");
    ASSERT_TRUE(g) << i;
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(st->admit_tcp("onion"));
  // With the total raised to 100, a non-onion key is still admitted after the onion limit of three
  // is reached.
  EXPECT_TRUE(st->admit_tcp("x"));
}

}  // namespace
}  // namespace kestro::server

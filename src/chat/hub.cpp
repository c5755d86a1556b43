// The hub's model and construction: Hub::make, Room::make and the keyed hash of the
// text-keyed maps. Each operation lives in the file of its concern (docs/ARCHITECTURE.md).
#include "chat/hub.h"

#include <cstring>
#include <utility>

#include "chat/hub_state.h"
#include "core/random.h"

namespace kestro::chat {

namespace {

// Every call here passes b between 13 and 32, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  std::uint64_t v0, v1, v2, v3;
  // One add-rotate-xor round; the hash runs it once per message word and three times more at the
  // end.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

// SipHash-1-3 keyed with (k0, k1).
std::size_t KeyHash::operator()(std::string_view s) const noexcept {
  // The state words mix the two per-hub random keys with fixed constants, so one text hashes
  // differently in each hub.
  Sip st{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  // whole rounds n down to a multiple of 8: a 13-byte text gives one full word and a five-byte
  // tail.
  std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];  // little-endian load
    st.v3 ^= m;
    st.round();
    st.v0 ^= m;
  }
  // The last word holds n's low byte in its top byte and the leftover bytes below it: for n = 13,
  // that is 13 << 56 plus bytes 8 to 12.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; j < (n & 7); ++j)
    last |= static_cast<std::uint64_t>(p[whole + j]) << (8 * j);
  st.v3 ^= last;
  st.round();
  st.v0 ^= last;
  st.v2 ^= 0xff;
  st.round();
  st.round();
  st.round();
  return static_cast<std::size_t>(st.v0 ^ st.v1 ^ st.v2 ^ st.v3);
}

Room Room::make(std::string name, std::string topic_zh, std::string topic_en, bool is_private) {
  Room r;
  r.name = std::move(name);
  r.topic_zh = std::move(topic_zh);
  r.topic_en = std::move(topic_en);
  r.is_private = is_private;
  return r;
}

std::shared_ptr<Hub> Hub::make(ChatConfig config, const core::Clock& clock) {
  // Token's constructor is private to Hub, so this is the route by which the public constructor
  // gets called.
  return std::make_shared<Hub>(Token{}, std::move(config), clock);
}

Hub::Hub(Token, ChatConfig config, const core::Clock& clock)
    : config_(apply_defaults(std::move(config))),
      clock_(clock),
      start_(clock.now()),
      state_(std::make_unique<HubState>(KeyHash{core::random_u64(), core::random_u64()})) {
  HubState& st = *state_;
  // Configured rooms become public rooms in config order, so the first one lands at room_order[0],
  // the lobby.
  for (const RoomSpec& spec : config_.rooms) {
    st.rooms.insert_or_assign(spec.name,
                              Room::make(spec.name, spec.topic_zh, spec.topic_en, false));
    st.room_order.push_back(spec.name);
  }
}

Hub::~Hub() = default;

}  // namespace kestro::chat

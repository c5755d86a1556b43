// Fuzz target for the /tz argument: Zone::parse, then the zone's name and clock label.
// Input: eight bytes of a UTC instant, then the typed text.
#include "chat/zone.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.h"

using kestro::chat::Zone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::Bytes in(data, size);
  std::uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw = raw << 8 | in.byte();
  // Any second from 1900 to 2100: the range the clocks can show.
  const auto secs = static_cast<std::int64_t>(raw % (200ULL * 366 * 86400)) - 2208988800LL;
  const kestro::core::UtcTime t{std::chrono::seconds(secs)};

  const auto parsed = Zone::parse(in.rest());
  if (const auto* err = std::get_if<kestro::chat::ZoneError>(&parsed)) {
    FUZZ_CHECK(!kestro::chat::error_text(*err).empty());
    return 0;
  }
  const Zone z = std::get<Zone>(parsed);
  switch (z.kind) {
    case Zone::Kind::Fixed:
      FUZZ_CHECK(z.fixed_offset % 60 == 0);
      FUZZ_CHECK(z.fixed_offset >= -(14 * 3600 + 59 * 60) && z.fixed_offset <= 14 * 3600 + 59 * 60);
      break;
    case Zone::Kind::Named:
      FUZZ_CHECK(z.named_index < kestro::chat::zone_names().size());
      break;
    default:
      break;
  }
  const std::string name = z.display_name();
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(kestro::fuzz::is_valid_utf8(name));
  // What /tz shows can be typed back.
  const auto again = Zone::parse(name);
  FUZZ_CHECK(std::holds_alternative<Zone>(again));

  const Zone::Label label = z.label(t);
  FUZZ_CHECK(!label.text.empty());
  (void)label.local.format("%m-%d %H:%M %z");
  return 0;
}

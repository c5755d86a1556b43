// Display time zones: the Zone value a session carries, /tz parsing, display names and
// local times with their labels. Stored times stay UTC; only display uses a Zone.
// The hub's /tz command and the front ends' clocks build on this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace kestro::chat {

// Why /tz input is no zone; error_text gives the fixed text of each.
enum class ZoneError : std::uint8_t { OffsetOutOfRange, BadZone, UnknownZone };

// "offset out of range", "bad zone", "unknown zone".
std::string_view error_text(ZoneError e);

// A UTC instant as wall-clock time in some zone, with the offset that produced it.
struct LocalTime {
  std::chrono::local_time<std::chrono::nanoseconds> time;
  std::int32_t offset = 0;  // seconds east of UTC

  // strftime of this date-time ("%H:%M", "%m-%d %H:%M"); %z shows `offset`.
  std::string format(const char* pattern) const;
  // The local calendar day.
  std::chrono::local_days day() const { return std::chrono::floor<std::chrono::days>(time); }
};

struct Zone;
using ZoneParse = std::variant<Zone, ZoneError>;

// A small value type, copied freely into sessions, views and formatter views.
// Default-constructed it is Local, the zone every new session starts with.
struct Zone {
  enum class Kind : std::uint8_t { Utc, Local, Fixed, Named };
  Kind kind = Kind::Local;
  std::int32_t fixed_offset = 0;  // Fixed: seconds east of UTC
  std::uint16_t named_index = 0;  // Named: index into zone_names()

  static constexpr Zone utc() { return Zone{Kind::Utc, 0, 0}; }
  static constexpr Zone local() { return Zone{}; }
  // Seconds east of UTC; parse only makes whole minutes of at most 14 h 59 min.
  static constexpr Zone fixed(std::int32_t seconds) { return Zone{Kind::Fixed, seconds, 0}; }

  // The text typed after /tz: keywords (z, utc, gmt, local, server), offsets (+8, utc-5:30,
  // 0530 ...) or a time-zone database name matched without regard to ASCII case.
  // Never throws; every refusal is one of the three ZoneError values.
  static ZoneParse parse(std::string_view text);

  // "UTC", "Local", "UTC+8", "UTC-5:30", or the database's spelling of a named zone.
  std::string display_name() const;

  struct Label {
    std::string text;  // "UTC", "+0800", "UTC+8", "CEST" ...
    LocalTime local;
  };
  // The clock label and local date-time of a UTC instant in this zone. Local asks the
  // operating system (localtime_r, so TZ is honoured once tzset has read it).
  // A Named index outside zone_names() (never made by parse) behaves as Utc.
  Label label(core::UtcTime t) const;
  // label(t).local without making the label text (time prefixes need only this).
  LocalTime local_time(core::UtcTime t) const;

  friend bool operator==(const Zone&, const Zone&) = default;
};

// Every name of the installed time-zone database (IANA zones and their aliases), sorted
// byte-wise; a Named zone's index points here. Built once, immutable afterwards. Empty
// when the database cannot be read.
const std::vector<std::string>& zone_names();

}  // namespace kestro::chat

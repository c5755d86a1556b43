// Display time zones: /tz parsing, display names, labels and the name list of the system
// time-zone database (read through the date library). The /tz command itself is the hub's.
#include "chat/zone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include "core/unicode.h"

namespace kestro::chat {
namespace {

using std::chrono::seconds;

// Names of the database in byte order, with the zone each stands for and a second
// ordering by ASCII-folded name for case-insensitive lookup.
struct ZoneDb {
  // Every name the database lists, except "localtime", in byte order. The list holds at most 65535
  // entries, so each index fits the 16-bit named_index of a Zone.
  std::vector<std::string> names;
  std::vector<const date::time_zone*> zones;                  // parallel to names
  // The second member is the entry's index into names and zones. The pairs sort by folded name and
  // then by index. If two names fold alike, the one that comes first in byte order sorts ahead of
  // the other.
  std::vector<std::pair<std::string, std::uint16_t>> folded;  // sorted by folded name
};

// Only A to Z change; every other byte passes through as it is, so UTF-8 text keeps its bytes. For
// example, "Europe/Paris" becomes "europe/paris".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Collects pointers to the library's zones, sorts them by name and then fills the three parallel
// vectors. An unreadable database gives three empty vectors.
ZoneDb build_zone_db() {
  ZoneDb db;
  const std::vector<date::time_zone>* zones = nullptr;
  // The date library throws when the zoneinfo directory is unreadable; the server then
  // runs with no named zones (every name is "unknown zone") instead of failing /tz.
  try {
    zones = &date::get_tzdb().zones;
  } catch (const std::exception&) {
    return db;
  }
  std::vector<const date::time_zone*> sorted;
  for (const auto& z : *zones) {
    // Debian's zoneinfo holds "localtime", a link to /etc/localtime: not a database
    // name, and it would tell users how the server is configured.
    if (z.name() == "localtime") continue;
    sorted.push_back(&z);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  // Keeps at most 65535 zones, dropping the ones that sort last, so that the cast to uint16 below
  // cannot wrap.
  if (sorted.size() > std::numeric_limits<std::uint16_t>::max()) {
    sorted.resize(std::numeric_limits<std::uint16_t>::max());
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    db.names.push_back(sorted[i]->name());
    db.zones.push_back(sorted[i]);
    // Index i is the same position in names and zones, which is what lets find_zone's result be
    // stored directly as a Zone's named_index.
    db.folded.emplace_back(ascii_lower(db.names.back()), static_cast<std::uint16_t>(i));
  }
  // Pairs compare by folded name first, so this gives find_zone a binary-searchable order.
  std::sort(db.folded.begin(), db.folded.end());
  return db;
}

// A function-local static is initialised once, even when several threads call this at the same
// time. Every later call returns the same database, and a failure to read the database lasts for
// the whole process.
const ZoneDb& zone_db() {
  static const ZoneDb db = build_zone_db();
  return db;
}

// Folds the query the same way as the entries and binary-searches for it. Only an exact folded
// match counts, so "europe/PARIS" finds "Europe/Paris" but "europe/par" does not.
std::optional<std::uint16_t> find_zone(std::string_view name) {
  const auto& folded = zone_db().folded;
  const std::string key = ascii_lower(name);
  auto it = std::lower_bound(folded.begin(), folded.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  // lower_bound stops at the first entry not below the key; a prefix of a name lands on a longer
  // entry and is refused by the equality test.
  if (it == folded.end() || it->first != key) return std::nullopt;
  return it->second;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only s is folded, so prefix must already be lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// The offset forms of /tz: nothing when the text has none of the offset shapes, else
// the offset in seconds or the range error.
std::optional<std::variant<std::int32_t, ZoneError>> parse_offset(std::string_view s) {
  // The prefix is dropped in any case, so "UTC+8", "gmt-5:30" and "utc0530" all reach the digit
  // rules below. A bare prefix leaves nothing and is no offset.
  if (starts_with_ascii_nocase(s, "utc") || starts_with_ascii_nocase(s, "gmt")) {
    s.remove_prefix(3);
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A sign with nothing after it ("+", "utc-") is not an offset, so the text goes on to the name
    // lookup.
    if (s.empty()) return std::nullopt;
  }
  std::size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  const std::string_view rest = s.substr(digits);
  // Reads n decimal digits of s starting at from. It is only called on positions already counted
  // as digits, and at most four of them, so v stays small.
  auto num = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int hours = 0;
  int minutes = 0;
  // Four shapes: H or HH ("8", "+14"), HMM ("530" gives 5:30), HHMM ("0530") and H:MM or HH:MM
  // ("5:30"). Anything else, such as "12345", "5:3" or "5:30x", returns nothing, and the text is
  // then looked up as a name.
  if (rest.empty() && (digits == 1 || digits == 2)) {
    hours = num(0, digits);
  } else if (rest.empty() && digits == 3) {
    hours = num(0, 1);
    minutes = num(1, 2);
  } else if (rest.empty() && digits == 4) {
    hours = num(0, 2);
    minutes = num(2, 2);
  } else if ((digits == 1 || digits == 2) && rest.size() == 3 && rest[0] == ':' &&
             is_digit(rest[1]) && is_digit(rest[2])) {
    hours = num(0, digits);
    minutes = num(digits + 1, 2);
  } else {
    return std::nullopt;
  }
  // The range is checked only after a shape has matched, so "+15" and "0575" (75 minutes) are
  // errors rather than unknown names. The largest offset accepted is 14*3600 + 59*60 = 53940
  // seconds.
  if (hours > 14 || minutes > 59) return ZoneError::OffsetOutOfRange;
  // For example, "-5:30" gives 5*3600 + 30*60 = 19800, which is returned as -19800.
  const std::int32_t secs = hours * 3600 + minutes * 60;
  return negative ? -secs : secs;
}

// "+0800" / "-0330": sign, two-digit hours, two-digit minutes.
std::string compact_offset(std::int32_t offset) {
  // The sign is printed separately and the fields come from the magnitude. For example, -19800
  // gives '-', 05 and 30, which makes "-0530".
  const long mag = offset < 0 ? -static_cast<long>(offset) : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', mag / 3600,
                (mag % 3600) / 60);
  return buf;
}

// Floors to a whole second, so an instant just before a second boundary before 1970 still lands in
// the right second. tm_gmtoff is seconds east of UTC, including any summer time. If localtime_r
// fails, the offset is 0.
std::int32_t local_offset_at(core::UtcTime t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Reads the UTC tick count as a local clock and shifts it by the offset. For example, 12:00Z with
// 28800 becomes 20:00 local. The offset travels with the result so that %z can print it.
LocalTime to_local(core::UtcTime t, std::int32_t offset) {
  return LocalTime{
      std::chrono::local_time<std::chrono::nanoseconds>(t.time_since_epoch()) + seconds(offset),
      offset};
}

}  // namespace

// The return after the switch covers a value outside the three enumerators, such as one made by a
// cast.
std::string_view error_text(ZoneError e) {
  switch (e) {
    case ZoneError::OffsetOutOfRange:
      return "offset out of range";
    case ZoneError::BadZone:
      return "bad zone";
    case ZoneError::UnknownZone:
      return "unknown zone";
  }
  return "unknown zone";
}

const std::vector<std::string>& zone_names() { return zone_db().names; }

// Builds the struct tm directly from the civil fields of `time`, with no time-zone conversion, so
// strftime prints exactly this wall-clock time. If the output needs more than 127 bytes, strftime
// returns 0 and the result is empty.
std::string LocalTime::format(const char* pattern) const {
  using namespace std::chrono;
  const local_days d = floor<days>(time);
  const year_month_day ymd{d};
  const hh_mm_ss<nanoseconds> tod{time - d};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(tod.hours().count());
  tm.tm_min = static_cast<int>(tod.minutes().count());
  tm.tm_sec = static_cast<int>(tod.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{d}.c_encoding());
  // The day of the year counts from 0, so 1 March of a leap year gives 60.
  tm.tm_yday = static_cast<int>((d - local_days{ymd.year() / January / 1}).count());
  // No daylight flag is set; the summer shift is already part of `offset` and `time`.
  tm.tm_isdst = 0;
  tm.tm_gmtoff = offset;
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Keywords are tested first, so "utc" never reaches parse_offset. Offsets come next, and database
// names come last. parse_offset gets the trimmed text, not the lower-cased copy, and folds the
// prefix itself.
ZoneParse Zone::parse(std::string_view text) {
  const std::string_view s = core::trim_white_space(text);
  const std::string lower = core::to_lower(s);
  if (lower == "z" || lower == "utc" || lower == "gmt") return Zone::utc();
  if (lower == "local" || lower == "server") return Zone::local();

  if (auto offset = parse_offset(s)) {
    // Offset-shaped text that is out of range is an error; it is never tried as a zone name.
    if (const auto* err = std::get_if<ZoneError>(&*offset)) return *err;
    return Zone::fixed(std::get<std::int32_t>(*offset));
  }

  // Refused before any lookup: no database name is this long or climbs a directory.
  if (s.empty() || s.size() > 40 || s.find("..") != std::string_view::npos) {
    return ZoneError::BadZone;
  }
  // Named zones store no offset; label and local_time ask the database for the offset at each
  // instant.
  if (auto idx = find_zone(s)) return Zone{Kind::Named, 0, *idx};
  return ZoneError::UnknownZone;
}

// For a fixed offset, minutes appear only when they are not zero, and leftover seconds are
// dropped. For example, 28800 gives "UTC+8", -19800 gives "UTC-5:30" and 0 gives "UTC+0".
std::string Zone::display_name() const {
  switch (kind) {
    case Kind::Utc:
      return "UTC";
    case Kind::Local:
      return "Local";
    case Kind::Fixed: {
      const long mag = fixed_offset < 0 ? -static_cast<long>(fixed_offset) : fixed_offset;
      const long hours = mag / 3600;
      const long minutes = (mag % 3600) / 60;
      const char sign = fixed_offset < 0 ? '-' : '+';
      char buf[32];
      if (minutes == 0) {
        std::snprintf(buf, sizeof buf, "UTC%c%ld", sign, hours);
      } else {
        std::snprintf(buf, sizeof buf, "UTC%c%ld:%02ld", sign, hours, minutes);
      }
      return buf;
    }
    case Kind::Named: {
      const auto& names = zone_names();
      if (named_index < names.size()) return names[named_index];
      return "UTC";
    }
  }
  return "UTC";
}

// Utc, and a Named index past the end of the database, fall through to "UTC" with offset 0. Local
// shows "UTC" at offset 0 and otherwise a compact offset such as "+0800". Named shows the
// database's abbreviation in force at t, such as "CEST" in summer.
Zone::Label Zone::label(core::UtcTime t) const {
  switch (kind) {
    case Kind::Utc:
      break;
    case Kind::Local: {
      const std::int32_t off = local_offset_at(t);
      return Label{off == 0 ? std::string("UTC") : compact_offset(off), to_local(t, off)};
    }
    case Kind::Fixed: {
      // fixed() takes any int32, so an offset of a whole day or more in either direction is
      // treated as 0. parse never makes such an offset.
      const std::int32_t off = (fixed_offset <= -86400 || fixed_offset >= 86400) ? 0 : fixed_offset;
      return Label{display_name(), to_local(t, off)};
    }
    case Kind::Named: {
      const auto& db = zone_db();
      if (named_index >= db.zones.size()) break;
      // get_info takes a seconds-precision instant and returns the rule period that contains it,
      // so the offset follows t across summer-time changes.
      const date::sys_info info = db.zones[named_index]->get_info(std::chrono::floor<seconds>(t));
      return Label{info.abbrev, to_local(t, static_cast<std::int32_t>(info.offset.count()))};
    }
  }
  return Label{"UTC", to_local(t, 0)};
}

// Picks the offset case by case exactly as label does, so the two agree on the local time. A
// change to one needs the same change in the other.
LocalTime Zone::local_time(core::UtcTime t) const {
  switch (kind) {
    case Kind::Utc:
      break;
    case Kind::Local:
      return to_local(t, local_offset_at(t));
    case Kind::Fixed:
      return to_local(t, (fixed_offset <= -86400 || fixed_offset >= 86400) ? 0 : fixed_offset);
    case Kind::Named: {
      const auto& db = zone_db();
      if (named_index >= db.zones.size()) break;
      const date::sys_info info = db.zones[named_index]->get_info(std::chrono::floor<seconds>(t));
      return to_local(t, static_cast<std::int32_t>(info.offset.count()));
    }
  }
  return to_local(t, 0);
}

}  // namespace kestro::chat

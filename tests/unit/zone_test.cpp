/*
 * Tests the chat Zone value: parsing user text into UTC, server-local, fixed-offset or named
 * zones, the ZoneError that parse returns on refusal, and the display name. It also covers the
 * label and local time that a zone gives for an instant. parse returns a variant of Zone or
 * ZoneError. The table tests check the kind, the offset in seconds and the display text, and then
 * check label against local_time at instants on both sides of daylight-saving changes. The
 * local-zone table runs each case inside a ScopedTz built from the case's zone string.
 */
#include "chat/zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "test_util.h"

namespace kestro::chat {
namespace {

using namespace std::chrono;

// Builds an exact UTC instant from calendar fields through sys_days, so the expected values in the
// tables need no time library of their own.
core::UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return core::UtcTime(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} +
                       seconds{ss});
}

using test::ScopedTz;

struct ParseCase {
  const char* name;
  std::string input;
  Zone::Kind kind;                 // when no error
  std::int32_t offset;             // Fixed only
  std::string display;             // when no error
  std::optional<ZoneError> error;  // set for refusals
};

// A successful row: error is left empty, and offset defaults to 0 because it is only read for
// Fixed.
ParseCase ok(const char* name, std::string input, Zone::Kind kind, std::string display,
             std::int32_t offset = 0) {
  return {name, std::move(input), kind, offset, std::move(display), std::nullopt};
}
// A refusal row: kind, offset and display are filled with placeholders that the test never reads.
ParseCase err(const char* name, std::string input, ZoneError e) {
  return {name, std::move(input), Zone::Kind::Utc, 0, "", e};
}

class ZoneParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ZoneParseTable, Parses) {
  const ParseCase& c = GetParam();
  const ZoneParse got = Zone::parse(c.input);
  // A refusal must be the exact ZoneError, not only some failure.
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<ZoneError>(got)) << c.input;
    EXPECT_EQ(std::get<ZoneError>(got), *c.error) << c.input;
    return;
  }
  // On an unexpected refusal the message shows the error text, to make table failures readable.
  ASSERT_TRUE(std::holds_alternative<Zone>(got))
      << c.input << " -> " << error_text(std::get<ZoneError>(got));
  const Zone z = std::get<Zone>(got);
  EXPECT_EQ(z.kind, c.kind);
  // The offset is only meaningful for Fixed zones, so it is compared only for them.
  if (c.kind == Zone::Kind::Fixed) {
    EXPECT_EQ(z.fixed_offset, c.offset);
  }
  EXPECT_EQ(z.display_name(), c.display);
}

// These sit on both sides of the name length limit. 41 bytes is refused as BadZone before any
// lookup, while 40 bytes passes that check and fails only as UnknownZone.
const std::string k41(41, 'a');
const std::string k40(40, 'a');

// Offsets are in seconds east. For example, "-530" is read as 5 h 30 min, giving -(5*3600 + 30*60)
// = -19800, and "+14:59" gives 14*3600 + 59*60 = 53940. Minutes must have two digits and be below
// 60, and hours below 15. A bare "GMT+5" is a fixed offset east, while "Etc/GMT+5" is looked up as
// a name.
INSTANTIATE_TEST_SUITE_P(
    Zone, ZoneParseTable,
    ::testing::Values(
        ok("UtcSpaces", "  UTC  ", Zone::Kind::Utc, "UTC"),
        ok("UtcMixed", "Utc", Zone::Kind::Utc, "UTC"), ok("Z", "Z", Zone::Kind::Utc, "UTC"),
        ok("LowerZ", "z", Zone::Kind::Utc, "UTC"), ok("Gmt", "GMT", Zone::Kind::Utc, "UTC"),
        ok("UnicodeSpaces", "\t\u3000utc\u00a0", Zone::Kind::Utc, "UTC"),
        ok("LocalUpper", "LOCAL", Zone::Kind::Local, "Local"),
        ok("Server", "Server", Zone::Kind::Local, "Local"),
        ok("PlusEight", "+8", Zone::Kind::Fixed, "UTC+8", 28800),
        ok("Eight", "8", Zone::Kind::Fixed, "UTC+8", 28800),
        ok("UtcPlusEight", "utc+8", Zone::Kind::Fixed, "UTC+8", 28800),
        ok("GmtPlusZeroEight", "GMT+08", Zone::Kind::Fixed, "UTC+8", 28800),
        ok("UtcEight", "utc8", Zone::Kind::Fixed, "UTC+8", 28800),
        ok("GmtPlusFiveIsEast", "GMT+5", Zone::Kind::Fixed, "UTC+5", 18000),
        ok("MinusFiveColonThirty", "-5:30", Zone::Kind::Fixed, "UTC-5:30", -19800),
        ok("MinusFourDigits", "-0530", Zone::Kind::Fixed, "UTC-5:30", -19800),
        ok("MinusThreeDigits", "-530", Zone::Kind::Fixed, "UTC-5:30", -19800),
        ok("MinusNineThirty", "-09:30", Zone::Kind::Fixed, "UTC-9:30", -34200),
        ok("PlusZero", "+0", Zone::Kind::Fixed, "UTC+0", 0),
        ok("UtcMinusZero", "utc-0", Zone::Kind::Fixed, "UTC+0", 0),
        ok("Zero", "0", Zone::Kind::Fixed, "UTC+0", 0),
        ok("Largest", "+14:59", Zone::Kind::Fixed, "UTC+14:59", 53940),
        err("FifteenHours", "+15", ZoneError::OffsetOutOfRange),
        err("SixtyMinutes", "+8:60", ZoneError::OffsetOutOfRange),
        err("SixtyMinutesDigits", "+1460", ZoneError::OffsetOutOfRange),
        err("OneMinuteDigit", "+8:5", ZoneError::UnknownZone),
        err("FiveDigits", "+12345", ZoneError::UnknownZone),
        err("PrefixAndSignOnly", "utc+", ZoneError::UnknownZone),
        err("SignOnly", "+", ZoneError::UnknownZone),
        err("SignLetters", "-abc", ZoneError::UnknownZone),
        err("SpaceInside", "utc 8", ZoneError::UnknownZone),
        ok("LowerName", "asia/shanghai", Zone::Kind::Named, "Asia/Shanghai"),
        ok("UpperName", "EUROPE/BERLIN", Zone::Kind::Named, "Europe/Berlin"),
        ok("EtcGmtPlusFive", "Etc/GMT+5", Zone::Kind::Named, "Etc/GMT+5"),
        ok("AliasUsEastern", "US/Eastern", Zone::Kind::Named, "US/Eastern"),
        ok("AliasLower", "us/pacific", Zone::Kind::Named, "US/Pacific"),
        ok("AliasPrc", "prc", Zone::Kind::Named, "PRC"),
        ok("LongestName", "America/Argentina/ComodRivadavia", Zone::Kind::Named,
           "America/Argentina/ComodRivadavia"),
        err("DotDot", "Europe/../etc", ZoneError::BadZone),
        err("DotDotAlone", "..", ZoneError::BadZone), err("TooLong", k41, ZoneError::BadZone),
        err("FortyBytesIsLookedUp", k40, ZoneError::UnknownZone),
        err("Empty", "", ZoneError::BadZone), err("OnlySpaces", "   ", ZoneError::BadZone),
        err("Unknown", "Mars/Olympus", ZoneError::UnknownZone),
        err("DebianLocaltimeLink", "localtime", ZoneError::UnknownZone)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Zone, ErrorTexts) {
  EXPECT_EQ(error_text(ZoneError::OffsetOutOfRange), "offset out of range");
  EXPECT_EQ(error_text(ZoneError::BadZone), "bad zone");
  EXPECT_EQ(error_text(ZoneError::UnknownZone), "unknown zone");
}

TEST(Zone, DefaultIsLocal) {
  // A default-constructed Zone is the local one.
  EXPECT_EQ(Zone{}, Zone::local());
  EXPECT_EQ(Zone{}.display_name(), "Local");
  // These differ even though both have offset 0: utc() shows "UTC", while fixed(0) shows "UTC+0".
  EXPECT_NE(Zone::utc(), Zone::fixed(0));
}

TEST(Zone, CaseOfNameDoesNotChangeTheZone) {
  // parse resolves a name to one canonical zone, so different spellings of its case compare equal.
  EXPECT_EQ(Zone::parse("asia/SHANGHAI"), Zone::parse("Asia/Shanghai"));
  EXPECT_NE(Zone::parse("Asia/Shanghai"), Zone::parse("Asia/Tokyo"));
}

TEST(Zone, NameListIsSortedAndHoldsAliases) {
  const auto& names = zone_names();
  // The list must be sorted for the binary_search calls below to be meaningful.
  ASSERT_GT(names.size(), 500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"UTC", "Etc/GMT+5", "US/Eastern", "Asia/Shanghai"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string(n))) << n;
  }
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), std::string("localtime")));
  // Every listed name fits the 40-byte limit that parse applies.
  for (const auto& n : names) EXPECT_LE(n.size(), 40u) << n;
}

struct LabelCase {
  const char* name;
  std::string zone;  // parsed with Zone::parse
  core::UtcTime at;
  std::string label;
  std::int32_t offset;
  std::string local;  // "%m-%d %H:%M"
};

class ZoneLabelTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ZoneLabelTable, Labels) {
  const LabelCase& c = GetParam();
  // std::get throws if parse refused the zone, which fails the test instead of reading a wrong
  // alternative.
  const Zone z = std::get<Zone>(Zone::parse(c.zone));
  const Zone::Label l = z.label(c.at);
  EXPECT_EQ(l.text, c.label);
  EXPECT_EQ(l.local.offset, c.offset);
  EXPECT_EQ(l.local.format("%m-%d %H:%M"), c.local);
  // local_time must agree with the local part of label for the same instant.
  EXPECT_EQ(z.local_time(c.at).time, l.local.time);
  EXPECT_EQ(z.local_time(c.at).offset, c.offset);
}

// FixedEight crosses midnight: 23:30 plus 8 h gives 07:30 on the next day. Etc/GMT+5 labels as
// "-05" with -18000, the opposite sign to its name. The two New York rows straddle the
// daylight-saving start: one minute earlier is 01:59 standard time, and the change reads 03:00,
// skipping an hour.
INSTANTIATE_TEST_SUITE_P(
    Zone, ZoneLabelTable,
    ::testing::Values(
        LabelCase{"Utc", "utc", utc(2026, 7, 1, 23, 30), "UTC", 0, "07-01 23:30"},
        LabelCase{"FixedEight", "+8", utc(2026, 7, 1, 23, 30), "UTC+8", 28800, "07-02 07:30"},
        LabelCase{"FixedZero", "+0", utc(2026, 7, 1, 23, 30), "UTC+0", 0, "07-01 23:30"},
        LabelCase{"FixedMinusHalf", "-5:30", utc(2026, 1, 1, 3, 0), "UTC-5:30", -19800,
                  "12-31 21:30"},
        LabelCase{"EtcGmtPlusFiveIsWest", "Etc/GMT+5", utc(2026, 7, 1, 12, 0), "-05", -18000,
                  "07-01 07:00"},
        LabelCase{"BerlinSummer", "Europe/Berlin", utc(2026, 7, 1, 12, 0), "CEST", 7200,
                  "07-01 14:00"},
        LabelCase{"BerlinWinter", "europe/berlin", utc(2026, 1, 15, 12, 0), "CET", 3600,
                  "01-15 13:00"},
        LabelCase{"Shanghai", "Asia/Shanghai", utc(2026, 1, 15, 20, 0), "CST", 28800,
                  "01-16 04:00"},
        LabelCase{"AliasWinter", "US/Eastern", utc(2026, 1, 15, 12, 0), "EST", -18000,
                  "01-15 07:00"},
        LabelCase{"AliasSummer", "us/eastern", utc(2026, 7, 1, 12, 0), "EDT", -14400,
                  "07-01 08:00"},
        LabelCase{"NewYorkDstStartsAt0700Utc", "America/New_York", utc(2026, 3, 8, 7, 0), "EDT",
                  -14400, "03-08 03:00"},
        LabelCase{"NewYorkJustBeforeDst", "America/New_York", utc(2026, 3, 8, 6, 59), "EST", -18000,
                  "03-08 01:59"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LocalCase {
  const char* name;
  const char* tz;
  core::UtcTime at;
  std::string label;
  std::int32_t offset;
  std::string hm;
};

class ZoneLocalTable : public ::testing::TestWithParam<LocalCase> {};

TEST_P(ZoneLocalTable, FollowsTz) {
  const LocalCase& c = GetParam();
  // TZ is changed only for this case's scope, so later tests see the previous value.
  ScopedTz tz(c.tz);
  const Zone::Label l = Zone::local().label(c.at);
  EXPECT_EQ(l.text, c.label);
  EXPECT_EQ(l.local.offset, c.offset);
  EXPECT_EQ(l.local.format("%H:%M"), c.hm);
  EXPECT_EQ(Zone::local().local_time(c.at).time, l.local.time);
  EXPECT_EQ(Zone::local().local_time(c.at).offset, c.offset);
}

// Local labels are numeric ("+0800"), except on UTC. In POSIX TZ rules the sign is inverted, so
// XYZ-8 means eight hours east.
INSTANTIATE_TEST_SUITE_P(
    Zone, ZoneLocalTable,
    ::testing::Values(
        LocalCase{"ServerOnUtc", "UTC", utc(2026, 7, 1, 12, 0), "UTC", 0, "12:00"},
        LocalCase{"ServerInShanghai", "Asia/Shanghai", utc(2026, 7, 1, 12, 0), "+0800", 28800,
                  "20:00"},
        LocalCase{"NewfoundlandWinter", "America/St_Johns", utc(2026, 1, 15, 12, 0), "-0330",
                  -12600, "08:30"},
        LocalCase{"BerlinSummer", "Europe/Berlin", utc(2026, 7, 1, 12, 0), "+0200", 7200, "14:00"},
        LocalCase{"PosixRule", "XYZ-8", utc(2026, 7, 1, 12, 0), "+0800", 28800, "20:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Zone, LocalTimeFormatKeepsDateFields) {
  // At -5:30, 02:00 UTC falls on the previous local day. This checks that the date fields %Y %m %d
  // %a %j follow the local day and not the UTC day.
  const Zone::Label l = Zone::fixed(-19800).label(utc(2024, 3, 1, 2, 0));
  EXPECT_EQ(l.local.format("%Y-%m-%d %H:%M %a %j %z"), "2024-02-29 20:30 Thu 060 -0530");
  EXPECT_EQ(l.local.day(), local_days{year{2024} / 2 / 29});
}

TEST(Zone, OddValuesStaySafe) {
  // Not produced by parse, but the value type lets them exist.
  const Zone whole_day = Zone::fixed(86400);
  // An offset of a whole day is not applied; the label and local time fall back to offset 0.
  EXPECT_EQ(whole_day.label(utc(2026, 1, 1, 0, 0)).local.offset, 0);
  EXPECT_EQ(whole_day.local_time(utc(2026, 1, 1, 0, 0)).offset, 0);
  // A Named zone with an index out of range falls back to UTC in its name, label and offset.
  const Zone bad_index{Zone::Kind::Named, 0, 65535};
  EXPECT_EQ(bad_index.display_name(), "UTC");
  EXPECT_EQ(bad_index.label(utc(2026, 1, 1, 0, 0)).text, "UTC");
  EXPECT_EQ(bad_index.local_time(utc(2026, 1, 1, 0, 0)).offset, 0);
}

}  // namespace
}  // namespace kestro::chat

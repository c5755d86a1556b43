/*
 * Tests time formatting and clocks. rfc3339_millis cuts to milliseconds and writes +00:00;
 * rfc3339_utc writes Z with no fraction or 3, 6 or 9 digits. ManualClock starts at a fixed instant
 * and moves only when advanced or set.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

namespace kestro::core {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(Rfc3339Millis, TruncatesAndUsesOffset) {
  // 678999999 ns is cut to .678, not rounded up.
  EXPECT_EQ(rfc3339_millis(at(2026, 1, 2, 3, 4, 5, 678'999'999)), "2026-01-02T03:04:05.678+00:00");
  EXPECT_EQ(rfc3339_millis(at(2026, 12, 31, 23, 59, 59, 0)), "2026-12-31T23:59:59.000+00:00");
  // A time before the epoch still shows a positive fraction of the second it falls in.
  EXPECT_EQ(rfc3339_millis(at(1969, 12, 31, 23, 59, 59, 999'000'000)),
            "1969-12-31T23:59:59.999+00:00");
}

TEST(Rfc3339Utc, FewestFractionDigits) {
  struct Case {
    long long ns;
    const char* out;
  };
  const Case cases[] = {
      {0, "2026-01-02T03:04:05Z"},
      {250'000'000, "2026-01-02T03:04:05.250Z"},
      {123'456'000, "2026-01-02T03:04:05.123456Z"},
      {123'456'700, "2026-01-02T03:04:05.123456700Z"},
      {1, "2026-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(2026, 1, 2, 3, 4, 5, c.ns)), c.out);
}

TEST(Rfc3339Utc, EdgesOfTheRange) {
  EXPECT_EQ(rfc3339_utc(at(1969, 12, 31, 23, 59, 59, 999'000'000)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339_utc(at(1700, 3, 1, 0, 0, 0, 0)), "1700-03-01T00:00:00Z");
  // The latest UtcTime is shown with all nine fraction digits.
  EXPECT_EQ(rfc3339_utc(UtcTime::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(ManualClock, StartsFixedAndAdvances) {
  ManualClock clock;
  EXPECT_NE(clock.now().time_since_epoch().count(), 0);
  EXPECT_EQ(rfc3339_utc(clock.utc_now()), "2026-01-02T03:04:05Z");
  const auto before = clock.now();
  clock.advance(seconds(90));
  // advance moves now() and utc_now() by the same 90 s.
  EXPECT_EQ(clock.now() - before, seconds(90));
  EXPECT_EQ(rfc3339_utc(clock.utc_now()), "2026-01-02T03:05:35Z");
  clock.set_utc(at(2030, 6, 1, 0, 0, 0, 0));
  EXPECT_EQ(rfc3339_utc(clock.utc_now()), "2030-06-01T00:00:00Z");
}

TEST(Clock, SystemIsSane) {
  const Clock& c = Clock::system();
  // system() gives the same object on every call.
  EXPECT_EQ(&c, &Clock::system());
  const auto a = c.now();
  EXPECT_LE(a, c.now());
  EXPECT_GT(c.utc_now(), at(2020, 1, 1, 0, 0, 0, 0));
}

}  // namespace
}  // namespace kestro::core

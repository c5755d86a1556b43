// Clocks: the monotonic instant, the UTC date-time with nanoseconds, and their text forms.
// Code that must be tested at exact instants takes a Clock it can be handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestro::core {

using Instant = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// A source of "now". The default reads the system clocks; tests install a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const;
  virtual UtcTime utc_now() const;
  // The process-wide system clock.
  static const Clock& system();
};

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() const override { return mono_; }
  UtcTime utc_now() const override { return utc_; }
  void advance(Duration d) {
    mono_ += d;
    utc_ += d;
  }
  void set_utc(UtcTime t) { utc_ = t; }

 private:
  Instant mono_;
  UtcTime utc_;
};

// "2026-01-02T03:04:05.678+00:00": milliseconds truncated, offset always "+00:00".
std::string rfc3339_millis(UtcTime t);

// "2026-01-02T03:04:05Z", with a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not zero (the fewest that represent the value exactly).
std::string rfc3339_utc(UtcTime t);

}  // namespace kestro::core

// The system clock source, the manual test clock's starting point and the RFC 3339 writers.
#include "core/clock.h"

#include <cstdio>

namespace kestro::core {
namespace {

// v as `width` decimal digits, zero-padded; v < 10^width.
void append_digits(std::string& out, unsigned v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" of the whole second containing t (floored, so times before 1970
// come out right too).
std::string date_time_seconds(UtcTime t, std::int64_t& nanos_out) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const hh_mm_ss<nanoseconds> hms{since_midnight};
  nanos_out = hms.subseconds().count();
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {  // every record's time: digits without snprintf, same text
    std::string out;
    out.reserve(36);
    append_digits(out, static_cast<unsigned>(y), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    append_digits(out, static_cast<unsigned>(hms.hours().count()), 2);
    out += ':';
    append_digits(out, static_cast<unsigned>(hms.minutes().count()), 2);
    out += ':';
    append_digits(out, static_cast<unsigned>(hms.seconds().count()), 2);
    return out;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

Instant Clock::now() const { return std::chrono::steady_clock::now(); }

UtcTime Clock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const Clock& Clock::system() {
  static const Clock clock;
  return clock;
}

// Fixed, non-zero starting points so tests never meet the epoch by accident:
// a monotonic reading of 1000 hours and 2026-01-02T03:04:05Z.
ManualClock::ManualClock()
    : mono_(Instant{} + std::chrono::hours(1000)),
      utc_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
           std::chrono::minutes(4) + std::chrono::seconds(5)) {}

std::string rfc3339_millis(UtcTime t) {
  std::int64_t nanos = 0;
  std::string out = date_time_seconds(t, nanos);
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03d+00:00", static_cast<int>(nanos / 1'000'000));
  out += buf;
  return out;
}

std::string rfc3339_utc(UtcTime t) {
  std::int64_t nanos = 0;
  std::string out = date_time_seconds(t, nanos);
  if (nanos != 0) {
    out += '.';
    const auto n = static_cast<unsigned>(nanos);
    if (n % 1'000'000 == 0) {
      append_digits(out, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      append_digits(out, n / 1'000, 6);
    } else {
      append_digits(out, n, 9);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace kestro::core
